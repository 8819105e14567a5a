// qm-sign-bundle: signs a runtime bundle file (or the bundle inside a host
// hand-off file) for tests and local runs.
//
//   qm-sign-bundle --key-file FILE --key-id ID [--hmac-secret-file FILE]
//                  [--out FILE] INPUT
//   qm-sign-bundle --generate-key
//
// The key file holds the 32-byte Ed25519 seed in standard base64. The HMAC
// secret is read from a file, never from the command line, so that it does
// not show in process listings; surrounding white space is ignored, as the
// service ignores it in RUNTIME_SIGNING_SECRET.

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "common/text/text.hpp"
#include "tools/bundle_signer/bundle_signer.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: qm-sign-bundle --key-file FILE --key-id ID [--hmac-secret-file FILE] [--out FILE] "
    "INPUT\n"
    "       qm-sign-bundle --generate-key\n";

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return !in.bad();
}

int usage() {
  std::cerr << kUsage;
  return 2;
}

int generate() {
  auto key = qm::bundle_signer::generateKey();
  if (!key) {
    std::cerr << "qm-sign-bundle: " << key.error().text() << '\n';
    return 1;
  }
  std::cout << fmt::format("seed: {}\npublic_key_base64: {}\npublic_key_base64url: {}\n",
                           key->seedBase64, key->publicKeyStd, key->publicKeyBase64Url);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string keyFile, keyId, secretFile, outFile, input;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (arg == "--generate-key") {
      if (argc != 2) return usage();
      return generate();
    }
    bool ok = true;
    if (arg == "--key-file") {
      ok = value(keyFile);
    } else if (arg == "--key-id") {
      ok = value(keyId);
    } else if (arg == "--hmac-secret-file") {
      ok = value(secretFile);
    } else if (arg == "--out") {
      ok = value(outFile);
    } else if (!arg.starts_with("--") && input.empty()) {
      input = arg;
    } else {
      ok = false;
    }
    if (!ok) return usage();
  }
  if (keyFile.empty() || keyId.empty() || input.empty()) return usage();

  std::string keyText, bundle;
  if (!readFile(keyFile, keyText)) {
    std::cerr << "qm-sign-bundle: cannot read key file " << keyFile << '\n';
    return 1;
  }
  auto key = qm::bundle_signer::keyFromFile(keyText);
  if (!key) {
    std::cerr << "qm-sign-bundle: " << key.error().text() << '\n';
    return 1;
  }
  qm::bundle_signer::SigningOptions options;
  options.seed = key->seed;
  options.keyId = keyId;
  if (!secretFile.empty()) {
    std::string secret;
    if (!readFile(secretFile, secret)) {
      std::cerr << "qm-sign-bundle: cannot read secret file " << secretFile << '\n';
      return 1;
    }
    options.hmacSecret = qm::text::trimSpace(secret);
    if (options.hmacSecret.empty()) {
      std::cerr << "qm-sign-bundle: the secret file is empty\n";
      return 1;
    }
  }
  if (!readFile(input, bundle)) {
    std::cerr << "qm-sign-bundle: cannot read " << input << '\n';
    return 1;
  }
  auto signedText = qm::bundle_signer::signBundle(bundle, options);
  if (!signedText) {
    std::cerr << "qm-sign-bundle: " << signedText.error().text() << '\n';
    return 1;
  }
  if (outFile.empty()) {
    std::cout << *signedText << '\n';
    return 0;
  }
  std::ofstream out(outFile, std::ios::binary | std::ios::trunc);
  out << *signedText;
  if (!out.flush()) {
    std::cerr << "qm-sign-bundle: cannot write " << outFile << '\n';
    return 1;
  }
  return 0;
}
