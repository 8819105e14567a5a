// Signs update artifacts the way the updater's signature check reads them:
// a block appended to the file (see updater/platform/real_deps.hpp).
//
//   artifact_signer keygen <private-key-file> <public-key-file>
//   artifact_signer sign <private-key-file> <subject> <file>
//
// Key files hold one line of standard base64 (the 32-byte Ed25519 seed, or
// the 32-byte public key).
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "common/base64/base64.hpp"
#include "common/crypto/crypto.hpp"
#include "common/text/text.hpp"
#include "updater/platform/real_deps.hpp"
#include "updater/verify.hpp"

namespace {

int usage() {
  std::cerr << "usage: artifact_signer keygen <private-key-file> <public-key-file>\n"
               "       artifact_signer sign <private-key-file> <subject> <file>\n";
  return 2;
}

// A new file only (an existing key is never overwritten), readable by its
// user alone when it holds a private key.
bool writeNewLine(const std::string& path, const std::string& line, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const std::string text = line + "\n";
  const bool wrote = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && wrote;
}

}  // namespace

int main(int argc, char** argv) {
  using qm::base64::Variant;
  if (argc == 4 && std::string(argv[1]) == "keygen") {
    auto pair = qm::crypto::ed25519Generate();
    if (!pair) {
      std::cerr << pair.error().text() << "\n";
      return 1;
    }
    if (!writeNewLine(argv[2], qm::base64::encode(pair->privateKey, Variant::StdPadded), 0600)) {
      std::cerr << "cannot write the key files (existing ones are not replaced)\n";
      return 1;
    }
    if (!writeNewLine(argv[3], qm::base64::encode(pair->publicKey, Variant::StdPadded), 0644)) {
      ::unlink(argv[2]);  // a private key without its public half is of no use
      std::cerr << "cannot write the key files (existing ones are not replaced)\n";
      return 1;
    }
    return 0;
  }
  if (argc == 5 && std::string(argv[1]) == "sign") {
    std::ifstream keyFile(argv[2]);
    std::stringstream ss;
    ss << keyFile.rdbuf();
    auto seed = qm::base64::decode(qm::text::trimSpace(ss.str()), Variant::StdPadded);
    if (!keyFile || !seed) {
      std::cerr << "cannot read the private key " << argv[2] << "\n";
      return 1;
    }
    auto digest = qm::updater::fileSha256(argv[4]);
    if (!digest) {
      std::cerr << digest.error().text() << "\n";
      return 1;
    }
    auto block = qm::updater::signatureBlock(*digest, argv[3], *seed);
    if (!block) {
      std::cerr << block.error().text() << "\n";
      return 1;
    }
    std::ofstream out(argv[4], std::ios::binary | std::ios::app);
    out << *block;
    if (!out) {
      std::cerr << "cannot write " << argv[4] << "\n";
      return 1;
    }
    return 0;
  }
  return usage();
}
