#pragma once
// The registry tool's add, delete and query on the current user's Run key,
// kept in registry.json of the desktop folder as {"<key>": {"<value>": ...}}
// with REG_SZ data as strings and every other key and value left as found.
// Messages and exit codes are the tool's own: 0 on success, 1 on failure,
// errors on the standard error stream.

#include <iosfwd>
#include <string>
#include <vector>

namespace qm::tools::reg {

// Runs one command line (without the program name) against the registry
// file in `desktopDir`; `in` answers the tool's overwrite and delete prompts
// when /f is not given.
int run(const std::vector<std::string>& args, const std::string& desktopDir, std::istream& in,
        std::ostream& out, std::ostream& err);

}  // namespace qm::tools::reg
