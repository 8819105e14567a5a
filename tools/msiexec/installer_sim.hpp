// The simulated system installer shared by the msiexec.exe stand-in and the
// PowerShell stand-in's Add-AppxPackage: each run appends one JSON line to
// "<sim>/installer/runs.jsonl" (what was asked and the SHA-256 of the file
// it names), and ends as "<sim>/installer/outcome.json" says: an object for
// every run, or a list with one object per run in order (runs past its end,
// and runs without the file, succeed):
//   {"exit_code": 0, "stdout": "...", "stderr": "...", "hang": false}
// Nothing outside the simulation folder changes.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qm::tools::installer {

// Records the run (record gains "sha256" of file, or "" when it cannot be
// read) and carries out its outcome; returns the exit code. Without a
// simulation folder the run succeeds silently.
int recordAndAnswer(nlohmann::json record, const std::string& file);

// Carries out one outcome object as above: every field is checked before
// anything is done, so a mistyped outcome is a clear refusal (refuse's
// answer) rather than a crash or an exit code cut to eight bits; then its
// output is written, it hangs when asked, and its exit code is returned.
int answer(const nlohmann::json& outcome, int (*refuse)(const std::string& why));

}  // namespace qm::tools::installer
