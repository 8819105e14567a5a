# Build-time settings: every value the product fixes at build time lives here
# and reaches the code through one generated header, qm/build_settings.hpp.

# The product's version is the project's (top-level CMakeLists.txt), so a
# version change reaches build trees configured before it; a build may still
# set another.
set(QM_VERSION_OVERRIDE "" CACHE STRING "Product version (empty: the project's version)")
set(QM_VERSION "${PROJECT_VERSION}")
if(NOT QM_VERSION_OVERRIDE STREQUAL "")
  set(QM_VERSION "${QM_VERSION_OVERRIDE}")
endif()

# The build's number, which the client executable's version block carries
# after the version ("0.3.11+141"; numerically 0.3.11.141).
set(QM_BUILD_NUMBER "141" CACHE STRING "Build number of the client executable's version block")
if(NOT QM_BUILD_NUMBER MATCHES "^[0-9]+$" OR QM_BUILD_NUMBER GREATER 65535)
  message(FATAL_ERROR "QM_BUILD_NUMBER must be a number from 0 to 65535")
endif()

# Runtime bundle authenticity. The built-in key is empty by default, so only
# keys from QUELLMARK_RUNTIME_SIGNING_KEYS are trusted until a release build
# sets these.
set(QM_SIGNING_KEY_ID "" CACHE STRING "Built-in runtime bundle signing key id")
set(QM_SIGNING_PUBLIC_KEY "" CACHE STRING "Built-in Ed25519 public key (standard base64, 44 characters)")
set(QM_SIGNING_CONTEXT_PREFIX "quellmark-runtime-bundle-v1:" CACHE STRING
    "The 28-byte context prefix signed in front of the canonical payload")

# Where routing assets and geo rule-set files may be downloaded from.
set(QM_DOWNLOAD_ORIGIN_HOST "downloads.quellmark.example" CACHE STRING "Download origin host")

# The fixed prefix of every host-API channel name; the client module and the
# client executable both read it from the generated header, so the two sides
# always agree.
set(QM_HOST_API_CHANNEL_PREFIX "com.quellmark.host_api." CACHE STRING
    "Prefix of every host-API channel name")

# The publisher id of the packaged app's package identity (13 characters);
# the service admits callers from the packaged app's folders under it.
set(QM_PACKAGE_PUBLISHER_ID "4n2qv7k9m3x1c" CACHE STRING "Publisher id of the packaged app")

# The fixed 55-byte ASCII label that opens the hash of the AmneziaWG
# adapter's deterministic GUID. Only this program derives these GUIDs, so
# the label is our own.
set(QM_AWG_ADAPTER_GUID_LABEL "Quellmark deterministic AmneziaWG adapter GUID label v1" CACHE STRING
    "Label of the AmneziaWG adapter GUID hash (55 ASCII bytes)")

# Expected SHA-256 digests (lower-case hex) of the engine executables; empty
# means the build does not pin them.
set(QM_XRAY_CORE_SHA256 "" CACHE STRING "Expected SHA-256 of the Xray core executable")
set(QM_TUN2SOCKS_SHA256 "" CACHE STRING "Expected SHA-256 of the tun2socks executable")
set(QM_XRAY_CORE_RECEIPT_SHA256 "" CACHE STRING "Expected SHA-256 of the Xray core receipt")
# Unless one is set, a build with tests trusts the fixed test receipt
# testdata/engines/xray-core-launcher.receipt.json (whose core is the fixed
# launcher script beside it), so the Smart AmneziaWG lane runs on the xray
# stand-in; a build without tests (the release build) verifies no core.
set(QM_XRAY_CORE_RECEIPT_SHA256_IN_BUILD "${QM_XRAY_CORE_RECEIPT_SHA256}")
if(QM_BUILD_TESTS AND QM_XRAY_CORE_RECEIPT_SHA256_IN_BUILD STREQUAL "")
  set(QM_XRAY_CORE_RECEIPT_SHA256_IN_BUILD
      "356e7eb0a9eea782ecadfde51abcfcdb7457612154a2b4e3372e1958642f3a68")
endif()

# The updater trusts artifacts signed by these Ed25519 public keys (standard
# base64, separated by ";"). Release builds set them; unset, a build with
# tests trusts the test key testdata/updater/test-signing.pub and a build
# without tests trusts none (every signature then reads "NotTrusted").
set(QM_UPDATER_SIGNING_KEYS "" CACHE STRING "Trusted updater artifact signing keys")
set(QM_UPDATER_SIGNING_KEYS_IN_BUILD "${QM_UPDATER_SIGNING_KEYS}")
if(QM_BUILD_TESTS AND QM_UPDATER_SIGNING_KEYS_IN_BUILD STREQUAL "")
  file(READ "${PROJECT_SOURCE_DIR}/testdata/updater/test-signing.pub" _qm_updater_test_key)
  string(STRIP "${_qm_updater_test_key}" QM_UPDATER_SIGNING_KEYS_IN_BUILD)
endif()

# Domestic endpoints that must see the person's real address when smart
# routing bypasses domestic traffic (public STUN and address-echo services, a
# video-delivery redirector, the main domestic search, social, state-services
# and banking sites). Release builds set the real names; these are
# placeholders.
set(QM_DOMESTIC_STEALTH_EXCEPTION_HOSTS
    "stun.search.domestic.example;stun.social.domestic.example;stun.mail.domestic.example;stun.video.domestic.example;ip.echo.domestic.example;ipv4.echo.domestic.example;ipv6.echo.domestic.example;myip.echo.domestic.example;redirector.video.domestic.example;search.domestic.example;www.search.domestic.example;mail.domestic.example;social.domestic.example;www.social.domestic.example;messenger.domestic.example;state-services.domestic.example;www.state-services.domestic.example;id.state-services.domestic.example;bank.domestic.example;online.bank.domestic.example;pay.bank.domestic.example;cards.bank.domestic.example"
    CACHE STRING "Domestic hosts kept outside the tunnel in smart routing (list)")
set(QM_DOMESTIC_STEALTH_EXCEPTION_HOSTS_INIT "")
foreach(_qm_host IN LISTS QM_DOMESTIC_STEALTH_EXCEPTION_HOSTS)
  string(APPEND QM_DOMESTIC_STEALTH_EXCEPTION_HOSTS_INIT "    \"${_qm_host}\",\n")
endforeach()

# Public STUN/TURN servers and messaging services whose calls should keep the
# person's real address; the client hands them to the host with every managed
# connect. Release builds set the real names; these are placeholders.
set(QM_VOIP_REAL_IP_DOMAINS
    "stun1.voip.example;stun2.voip.example;stun3.voip.example;stun4.voip.example;stun.calls-a.example;stun.calls-b.example;stun.calls-c.example;stun.calls-d.example;turn.calls-a.example;turn.calls-b.example;turn.calls-c.example;turn.calls-d.example;relay.messenger-a.example;relay.messenger-b.example;relay.messenger-c.example;relay.messenger-d.example;media.messenger-a.example;media.messenger-b.example;media.messenger-c.example;media.messenger-d.example;voice.conference-a.example;voice.conference-b.example;voice.conference-c.example;voice.conference-d.example"
    CACHE STRING "Hosts whose calls keep the real address (list of 24)")
list(LENGTH QM_VOIP_REAL_IP_DOMAINS _qm_voip_count)
if(NOT _qm_voip_count EQUAL 24)
  message(FATAL_ERROR "QM_VOIP_REAL_IP_DOMAINS must name 24 hosts, got ${_qm_voip_count}")
endif()
set(QM_VOIP_REAL_IP_DOMAINS_INIT "")
foreach(_qm_host IN LISTS QM_VOIP_REAL_IP_DOMAINS)
  string(APPEND QM_VOIP_REAL_IP_DOMAINS_INIT "    \"${_qm_host}\",\n")
endforeach()

string(LENGTH "${QM_PACKAGE_PUBLISHER_ID}" _qm_publisher_len)
if(NOT _qm_publisher_len EQUAL 13)
  message(FATAL_ERROR "QM_PACKAGE_PUBLISHER_ID must be 13 characters, got ${_qm_publisher_len}")
endif()

string(LENGTH "${QM_AWG_ADAPTER_GUID_LABEL}" _qm_guid_label_len)
if(NOT _qm_guid_label_len EQUAL 55)
  message(FATAL_ERROR "QM_AWG_ADAPTER_GUID_LABEL must be 55 bytes, got ${_qm_guid_label_len}")
endif()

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

# The client module's build environment. Development and test builds are
# flavour "dev" against the local development backend; a release build sets
# the flavour "prod", HTTPS addresses and leaves every development value empty
# (the client refuses to start otherwise).
set(QM_CLIENT_FLAVOR "dev" CACHE STRING "Client build flavour: dev, staging or prod")
set(QM_CLIENT_API_BASE_URL "http://127.0.0.1:18480/v1" CACHE STRING "Backend API base URL")
set(QM_CLIENT_WEB_BASE_URL "" CACHE STRING "Web site base URL (empty: the API's origin)")
set(QM_CLIENT_CHANNEL "direct" CACHE STRING "Distribution channel")
set(QM_CLIENT_DEV_LOGIN_CODE "" CACHE STRING "Activation code of the development sign-in shortcut")
set(QM_CLIENT_DEV_LOGIN_LABEL "" CACHE STRING "Caption of the development sign-in shortcut")
set(QM_CLIENT_DEV_AUTO_LOGIN "" CACHE STRING "\"true\" runs the development sign-in by itself")
set(QM_CLIENT_DEV_TEST_EXTERNAL_REF "" CACHE STRING "Test sign-in fixture: external reference")
set(QM_CLIENT_DEV_DEVICE_ID "" CACHE STRING "Test sign-in fixture: device id")
set(QM_CLIENT_DEV_TEST_LOGIN_SECRET "" CACHE STRING "Test sign-in fixture: shared secret")
set(QM_CLIENT_DEV_TEST_FIXTURE_TAG "" CACHE STRING "Test sign-in fixture: tag")
# The territory the build is sold in, sent with commerce calls.
set(QM_CLIENT_TERRITORY "RU" CACHE STRING "Territory code of the build")

# The backend's origins. Only the service domain and the hosts below it are
# trusted as alternates of an HTTPS base address; a base address on the
# service domain itself also tries the default alternate origin. The rescue
# list (comma-separated alternate base addresses) is empty in shipped builds.
set(QM_CLIENT_SERVICE_DOMAIN "quellmark.example" CACHE STRING "Registered domain of the VPN service")
set(QM_CLIENT_DEFAULT_ALTERNATE_ORIGIN "https://api-edge.quellmark.example" CACHE STRING
    "Default alternate origin of the backend API")
set(QM_CLIENT_RESCUE_BASE_URLS "" CACHE STRING "Alternate backend base addresses, comma-separated")

# The maker's web domain (its https origin is also the default web address)
# and messenger bot handle: the only link destinations the client opens.
set(QM_CLIENT_WEB_DOMAIN "quellmark.net" CACHE STRING "The maker's web domain")
set(QM_CLIENT_BOT_HANDLE "quellmark_vpn_bot" CACHE STRING "The maker's messenger bot handle")
# Unless one is set, a development build's web pages are the maker's web
# address: the API's origin there is the plain-http development backend,
# which the link allow-list never opens (so "Privacy", "Terms" and the
# account's deletion page would open nothing). Other flavours keep the API's
# origin.
set(QM_CLIENT_WEB_BASE_URL_IN_BUILD "${QM_CLIENT_WEB_BASE_URL}")
string(STRIP "${QM_CLIENT_FLAVOR}" _qm_flavor)
string(TOLOWER "${_qm_flavor}" _qm_flavor)
string(STRIP "${QM_CLIENT_WEB_BASE_URL}" _qm_web_base)
if(_qm_flavor STREQUAL "dev" AND _qm_web_base STREQUAL "")
  set(QM_CLIENT_WEB_BASE_URL_IN_BUILD "https://${QM_CLIENT_WEB_DOMAIN}")
endif()
# Client updates: the domain whose "download." hosts serve update artifacts,
# and the common name (lower case) of the identity that signs the packages.
set(QM_CLIENT_TRUSTED_UPDATE_DOMAIN "quellmark.net" CACHE STRING
    "Registrable domain of the update artifact hosts")
set(QM_CLIENT_TRUSTED_PUBLISHER_COMMON_NAME "quellmark" CACHE STRING
    "Common name of the package signing identity (lower case)")
# Public endpoints the network restriction check probes (comma-separated
# lists where more than one): the speed-test download host, the STUN server,
# the two DNS test domains, the three DNS-over-HTTPS resolvers and the two
# TLS control names. Tests never reach them: they probe loopback listeners.
set(QM_CLIENT_PROBE_DOWNLOAD_HOST "speed.quellmark.example" CACHE STRING "Speed-test download host")
set(QM_CLIENT_PROBE_STUN_HOST "stun.quellmark.example" CACHE STRING "STUN server host")
set(QM_CLIENT_PROBE_DNS_TEST_DOMAINS "example.com,example.org" CACHE STRING "DNS test domains")
set(QM_CLIENT_PROBE_DOH_RESOLVERS
    "https://doh1.quellmark.example/dns-query,https://doh2.quellmark.example/dns-query,https://doh3.quellmark.example/dns-query"
    CACHE STRING "DNS-over-HTTPS resolvers, in order")
set(QM_CLIENT_PROBE_SNI_CONTROL_NAMES "example.com,example.net" CACHE STRING "TLS control names")
# The name the diagnostics network check asks for over TLS when no session
# server name is known: a public site reachable over HTTPS.
set(QM_CLIENT_PROBE_PUBLIC_CONTROL_DOMAIN "example.com" CACHE STRING
    "Public control domain of the diagnostics network check")
# "1", "true", "yes" or "on" (any case, trimmed) builds the TV-mode client.
set(QM_CLIENT_TV_MODE "" CACHE STRING "TV-mode flag of the client build")

# Build provenance: the source revision, the pipeline run and the build time.
# They change on every configure, so they live in a header of their own that
# only the build environment's reader includes.
set(QM_WORKFLOW_RUN_ID "$ENV{QM_WORKFLOW_RUN_ID}" CACHE STRING "Build pipeline run id")
set(QM_COMMIT_SHA "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse HEAD
                  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                  OUTPUT_VARIABLE QM_COMMIT_SHA OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE _qm_git_rc)
  if(NOT _qm_git_rc EQUAL 0)
    set(QM_COMMIT_SHA "")
  endif()
endif()
string(TIMESTAMP QM_BUILD_TIMESTAMP "%Y-%m-%dT%H:%M:%SZ" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_provenance.hpp.in
               ${PROJECT_BINARY_DIR}/generated/qm/build_provenance.hpp @ONLY)

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in
               ${PROJECT_BINARY_DIR}/generated/qm/build_settings.hpp @ONLY)
