# Build-time settings: every value the product fixes at build time lives here
# and reaches the code through one generated header, qm/build_settings.hpp.

set(QM_VERSION "${PROJECT_VERSION}" CACHE STRING "Product version")

# Runtime bundle authenticity. The built-in key is empty by default, so only
# keys from QUELLMARK_RUNTIME_SIGNING_KEYS are trusted until a release build
# sets these.
set(QM_SIGNING_KEY_ID "" CACHE STRING "Built-in runtime bundle signing key id")
set(QM_SIGNING_PUBLIC_KEY "" CACHE STRING "Built-in Ed25519 public key (standard base64, 44 characters)")
set(QM_SIGNING_CONTEXT_PREFIX "quellmark-runtime-bundle-v1:" CACHE STRING
    "The 28-byte context prefix signed in front of the canonical payload")

# Where routing assets and geo rule-set files may be downloaded from.
set(QM_DOWNLOAD_ORIGIN_HOST "downloads.quellmark.example" CACHE STRING "Download origin host")

# Expected SHA-256 digests (lower-case hex) of the engine executables; empty
# means the build does not pin them.
set(QM_XRAY_CORE_SHA256 "" CACHE STRING "Expected SHA-256 of the Xray core executable")
set(QM_TUN2SOCKS_SHA256 "" CACHE STRING "Expected SHA-256 of the tun2socks executable")
set(QM_XRAY_CORE_RECEIPT_SHA256 "" CACHE STRING "Expected SHA-256 of the Xray core receipt")

string(LENGTH "${QM_SIGNING_CONTEXT_PREFIX}" _qm_prefix_len)
if(NOT _qm_prefix_len EQUAL 28)
  message(FATAL_ERROR "QM_SIGNING_CONTEXT_PREFIX must be exactly 28 bytes, got ${_qm_prefix_len}")
endif()
if(NOT QM_SIGNING_PUBLIC_KEY STREQUAL "")
  string(LENGTH "${QM_SIGNING_PUBLIC_KEY}" _qm_key_len)
  if(NOT _qm_key_len EQUAL 44)
    message(FATAL_ERROR "QM_SIGNING_PUBLIC_KEY must be 44 characters of base64")
  endif()
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in
               ${PROJECT_BINARY_DIR}/generated/qm/build_settings.hpp @ONLY)
