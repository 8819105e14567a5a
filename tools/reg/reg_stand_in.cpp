/*
 * Carries out the add, delete and query commands of reg.exe for one key, the user's Run key, whose
 * values are kept in a JSON file in the desktop folder. run checks the command completely before
 * it opens that file, then loads the whole hive, works on it in memory and, for add and delete,
 * writes it back through saveHive. Replies go to out with exit code 0, also when the user declines
 * a prompt; refusals go to err with exit code 1.
 */
#include "tools/reg/reg_stand_in.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <optional>
#include <ostream>

#include <nlohmann/json.hpp>

#include "client/core/local_file.hpp"
#include "common/text/text.hpp"

namespace qm::tools::reg {
namespace {

using Hive = nlohmann::ordered_json;

// The whole path serves as a single member name in the JSON object; it is not split into nested
// keys.
constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kDone = "The operation completed successfully.\r\n";
constexpr const char* kNotFound =
    "ERROR: The system was unable to find the specified registry key or value.\r\n";
constexpr const char* kDenied = "ERROR: Access is denied.\r\n";

// The Run key under either spelling of the user's hive; the tool compares
// key names without regard to case and ignores a trailing backslash.
bool isRunKey(std::string key) {
  while (!key.empty() && key.back() == '\\') key.pop_back();
  const std::string wanted = text::toLowerAscii(kRunKey);
  const std::string k = text::toLowerAscii(key);
  return k == "hkcu\\" + wanted || k == "hkey_current_user\\" + wanted;
}

// The optionals keep "not given" apart from "given but empty", which matters for value, where an
// empty name means the default value.
struct Command {
  std::string verb;
  std::string key;
  std::optional<std::string> value;  // /v; "" for /ve
  std::optional<std::string> type;
  std::optional<std::string> data;
  bool force = false;
};

int invalidSyntax(std::ostream& err, const std::string& verb) {
  err << "ERROR: Invalid syntax.\r\nType \"REG " << text::toUpperAscii(verb)
      << " /?\" for usage.\r\n";
  return 1;
}

// Anything unknown, repeated, lacking its argument or foreign to the verb rejects the whole
// command. Since /v and /ve fill the same field, giving both is rejected too.
std::optional<Command> parse(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  Command c;
  c.verb = text::toLowerAscii(args[0]);
  c.key = args[1];
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string option = text::toLowerAscii(args[i]);
    const bool hasNext = i + 1 < args.size();
    // The next argument is taken as it stands, even if it looks like an option: "/v /f" names a
    // value "/f" and does not set force.
    if (option == "/v" && hasNext && !c.value) {
      c.value = args[++i];
    } else if (option == "/ve" && !c.value) {
      c.value = std::string();
    } else if (option == "/t" && hasNext && !c.type && c.verb == "add") {
      // Upper case here lets run compare with "REG_SZ" directly, so "reg_sz" is accepted.
      c.type = text::toUpperAscii(args[++i]);
    } else if (option == "/d" && hasNext && !c.data && c.verb == "add") {
      c.data = args[++i];
    } else if (option == "/f" && !c.force && c.verb != "query") {
      c.force = true;
    } else {
      return std::nullopt;
    }
  }
  return c;
}

// Value names compare without regard to case, as the registry's do.
Hive::iterator findValue(Hive& values, const std::string& name) {
  // The JSON object tells keys apart by case, so a direct lookup would miss other spellings; the
  // scan returns the first that matches.
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (text::equalsIgnoreCaseAscii(it.key(), name)) return it;
  }
  return values.end();
}

// The end of input counts as no, so a run without anyone to answer changes nothing. A trailing
// carriage return or space is dropped, and only "y" or "yes" in any case agrees.
bool confirmed(std::istream& in, std::ostream& out, const std::string& question) {
  out << question << " (Yes/No)? " << std::flush;
  std::string answer;
  if (!std::getline(in, answer)) return false;
  answer = text::toLowerAscii(answer);
  while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' ')) answer.pop_back();
  return answer == "y" || answer == "yes";
}

// The hive as the file holds it; an absent file is an empty hive. A link, a
// file of another user or one others may write, or text that is not a JSON
// object is refused: writing over it could hand the Run key to someone else
// or lose what it holds.
std::optional<Hive> loadHive(const std::string& path, std::ostream& err) {
  client::LocalFileRules rules;
  rules.refuseWritableByOthers = true;
  const auto text = client::readSmallLocalFile(path, rules);
  if (!text) {
    // Only a missing file may start an empty hive. Any other failure must stop the command, or a
    // later save would replace contents that were never read.
    if (text.error() == client::LocalFileError::missing) return Hive::object();
    err << kDenied << "(" << path << ": " << client::localFileErrorName(text.error()) << ")\r\n";
    return std::nullopt;
  }
  Hive hive = Hive::parse(*text, nullptr, false);
  if (hive.is_discarded() || !hive.is_object()) {
    err << kDenied << "(" << path << ": not a JSON object)\r\n";
    return std::nullopt;
  }
  return hive;
}

// Replaces the file in one step: a fresh owner-only file in the same folder,
// renamed over the old one (a rename replaces a link rather than following
// it).
bool saveHive(const std::string& dir, const std::string& path, const Hive& hive,
              std::ostream& err) {
  // An existing folder is fine. Only the last folder of the path is created, so its parent must
  // already exist.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    err << kDenied << "(" << dir << ": " << std::strerror(errno) << ")\r\n";
    return false;
  }
  // Written out before anything is opened: a name or value that is not
  // valid text is refused with nothing left behind.
  std::string text;
  try {
    // dump throws when a string is not valid UTF-8, which arguments from the command line can be.
    text = hive.dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    err << "ERROR: The value name or data is not valid text.\r\n";
    return false;
  }
  // The process id keeps two runs from sharing a temporary file, and O_EXCL refuses a name that
  // already exists, a link included. The same folder matters because rename cannot cross file
  // systems.
  const std::string temp = path + "." + std::to_string(::getpid()) + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    err << kDenied << "(" << temp << ": " << std::strerror(errno) << ")\r\n";
    return false;
  }
  std::size_t written = 0;
  bool ok = true;
  // write may take only part of the text, so the loop continues from what was written. A result of
  // 0 counts as failure, otherwise the loop might never end.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // ok stands last so that fsync and close run even after a failed write. Syncing before the
  // rename keeps the final name from pointing at data that has not reached the disk.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  // After a failed write the rename is skipped, so the old file stays as it was and only the
  // temporary one is removed.
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    err << kDenied << "(" << path << ": " << std::strerror(errno) << ")\r\n";
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// Only strings and unsigned numbers are expected; run filters out other kinds before it prints.
std::string typeOf(const Hive& data) {
  return data.is_string() ? "REG_SZ" : "REG_DWORD";
}

std::string textOf(const Hive& data) {
  if (data.is_string()) return data.get<std::string>();
  char buffer[32];
  // Numbers are shown in hexadecimal without padding: 26 becomes 0x1a.
  std::snprintf(
      buffer, sizeof buffer, "0x%llx",
      static_cast<unsigned long long>(data.is_number_unsigned() ? data.get<std::uint64_t>() : 0U));
  return buffer;
}

void printValue(std::ostream& out, const std::string& name, const Hive& data) {
  out << "    " << (name.empty() ? "(Default)" : name) << "    " << typeOf(data) << "    "
      << textOf(data) << "\r\n";
}

}  // namespace

int run(const std::vector<std::string>& args, const std::string& desktopDir, std::istream& in,
        std::ostream& out, std::ostream& err) {
  const std::string verb = args.empty() ? std::string() : text::toLowerAscii(args[0]);
  if (verb != "add" && verb != "delete" && verb != "query") {
    err << "ERROR: Invalid syntax.\r\nType \"REG /?\" for usage.\r\n";
    return 1;
  }
  const auto command = parse(args);
  if (!command) return invalidSyntax(err, verb);
  if (!isRunKey(command->key)) {
    // Another key can be neither written nor found here, so add is denied while query and delete
    // report it missing.
    err << (verb == "add" ? kDenied : kNotFound);
    return 1;
  }
  // A query without a name lists the whole key, but add and delete must say which value they mean
  // through /v or /ve.
  if (verb != "query" && !command->value) return invalidSyntax(err, verb);
  if (command->type && *command->type != "REG_SZ") {
    err << "ERROR: Invalid syntax.\r\nOnly REG_SZ data is kept here.\r\n";
    return 1;
  }

  const std::string path = desktopDir + "/registry.json";
  auto hive = loadHive(path, err);
  if (!hive) return 1;
  Hive* values = nullptr;
  // values points into hive, so changes made through it are what saveHive writes. A Run entry that
  // is not an object counts as absent: query and delete find nothing, and add puts a new object in
  // its place.
  if (auto it = hive->find(kRunKey); it != hive->end() && it->is_object()) values = &*it;

  if (verb == "query") {
    if (!values) {
      err << kNotFound;
      return 1;
    }
    const std::string heading = std::string("HKEY_CURRENT_USER\\") + kRunKey;
    if (command->value) {
      const auto it = findValue(*values, *command->value);
      // Data of a kind that cannot be printed is reported as not found here, while the listing
      // below passes over it.
      if (it == values->end() || !(it->is_string() || it->is_number_unsigned())) {
        err << kNotFound;
        return 1;
      }
      out << "\r\n" << heading << "\r\n";
      // Prints the stored spelling of the name, which may differ in case from the one asked for.
      printValue(out, it.key(), *it);
      out << "\r\n";
      return 0;
    }
    out << "\r\n" << heading << "\r\n";
    for (auto it = values->begin(); it != values->end(); ++it) {
      if (it->is_string() || it->is_number_unsigned()) printValue(out, it.key(), *it);
    }
    out << "\r\n";
    return 0;
  }

  if (verb == "delete") {
    // Without a Run object the iterator is only a placeholder; the next condition tests values
    // first and so never compares it.
    const auto it = values ? findValue(*values, *command->value) : Hive::iterator{};
    if (!values || it == values->end()) {
      err << kNotFound;
      return 1;
    }
    // This comes after the lookup, so a missing value is reported without asking. Declining leaves
    // the file unwritten.
    if (!command->force && !confirmed(in, out, "Delete the registry value " + *command->value)) {
      out << "The operation was cancelled by the user.\r\n";
      return 0;
    }
    // The Run object stays even when its last value goes, so a later query prints the heading
    // alone instead of an error.
    values->erase(it.key());
    if (!saveHive(desktopDir, path, *hive, err)) return 1;
    out << kDone;
    return 0;
  }

  // add
  if (!values) values = &((*hive)[kRunKey] = Hive::object());
  const auto it = findValue(*values, *command->value);
  // Begins as the spelling given and changes to the stored one on a match, so adding "myapp" over
  // "MyApp" updates that entry instead of creating a second one.
  std::string name = *command->value;
  if (it != values->end()) {
    if (!command->force &&
        !confirmed(in, out,
                   "Value " + (name.empty() ? "(Default)" : name) + " exists, overwrite")) {
      out << "The operation was cancelled by the user.\r\n";
      return 0;
    }
    name = it.key();  // the stored spelling stays
  }
  (*values)[name] = command->data.value_or(std::string());
  // Without /d the value now holds an empty string. Success is printed only once the file has been
  // replaced.
  if (!saveHive(desktopDir, path, *hive, err)) return 1;
  out << kDone;
  return 0;
}

}  // namespace qm::tools::reg
