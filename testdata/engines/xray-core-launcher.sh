#!/bin/sh
# The Xray core of test installations: runs the xray stand-in installed
# beside it as "xray-stand-in". Its bytes never change with a build, so the
# core receipt beside it (xray-core-launcher.receipt.json) names a fixed
# digest, and test builds fix that receipt's own digest in turn.
exec "${0%/*}/xray-stand-in" "$@"
