#include "tools/msiexec/installer_sim.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/crypto/crypto.hpp"
#include "service/platform/sim_store.hpp"

namespace qm::tools::installer {
namespace {

std::string fileDigest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  crypto::Sha256 h;
  std::string buf(1 << 16, '\0');
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    h.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  return crypto::toHex(h.finish());
}

int refuse(const std::string& why) {
  std::cerr << "installer stand-in: " << why << "\n";
  return 64;
}

}  // namespace

int recordAndAnswer(nlohmann::json record, const std::string& file) {
  const char* sim = std::getenv("QUELLMARK_SIM_DIR");
  if (sim == nullptr || *sim == '\0') return 0;
  const std::filesystem::path dir = std::filesystem::path(sim) / "installer";
  // The simulation may not exist yet on a fresh machine (the service makes
  // it at its first start): it is made and checked like every store of it,
  // one level at a time, owner-only and never through a link.
  if (auto made = platform::sim::makeStoreDirectory(dir); !made) return refuse(made.error().text());
  record["sha256"] = fileDigest(file);

  // The run's place in the sequence is the number of runs before it, read
  // and extended under one lock. A pipe in the record's place is not waited
  // on, and only a regular file of this account or root is the record.
  std::size_t index = 0;
  const std::filesystem::path runs = dir / "runs.jsonl";
  const int fd =
      ::open(runs.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return refuse("cannot open the run record " + runs.native());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_uid != 0 && st.st_uid != ::geteuid())) {
    ::close(fd);
    return refuse(runs.native() + " is not a run record of this account");
  }
  ::flock(fd, LOCK_EX);
  {
    char c;
    ::lseek(fd, 0, SEEK_SET);
    while (::read(fd, &c, 1) == 1) index += c == '\n' ? 1 : 0;
  }
  const std::string line =
      record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const bool wrote = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!wrote) return refuse("cannot write the run record");

  auto text = platform::sim::readFile(dir / "outcome.json");
  if (!text) return refuse(text.error().text());
  if (!*text) return 0;
  nlohmann::json outcome = nlohmann::json::parse(**text, nullptr, false);
  if (outcome.is_array()) {
    if (index >= outcome.size()) return 0;
    outcome = outcome[index];
  }
  if (!outcome.is_object()) return refuse("outcome file is not a JSON object or a list of them");
  return answer(outcome, refuse);
}

int answer(const nlohmann::json& outcome, int (*refuse)(const std::string& why)) {
  for (const char* key : {"stdout", "stderr"}) {
    if (outcome.contains(key) && !outcome[key].is_string())
      return refuse(std::string("outcome file: \"") + key + "\" is not text");
  }
  if (outcome.contains("hang") && !outcome["hang"].is_boolean())
    return refuse("outcome file: \"hang\" is not true or false");
  int exitCode = 0;
  if (outcome.contains("exit_code")) {
    const nlohmann::json& code = outcome["exit_code"];
    // This system's exit codes have eight bits; larger installer codes
    // cannot be passed on faithfully, so they are refused.
    if (!code.is_number_unsigned() || code.get<std::uint64_t>() > 255)
      return refuse("outcome file: \"exit_code\" is not a whole number from 0 to 255");
    exitCode = static_cast<int>(code.get<std::uint64_t>());
  }
  std::cout << outcome.value("stdout", std::string()) << std::flush;
  std::cerr << outcome.value("stderr", std::string()) << std::flush;
  if (outcome.value("hang", false)) {
    for (;;) ::pause();
  }
  return exitCode;
}

}  // namespace qm::tools::installer
