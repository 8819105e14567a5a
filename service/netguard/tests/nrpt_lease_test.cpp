#include "service/netguard/nrpt_lease.hpp"

#include <signal.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/process/line_reader.hpp"
#include "common/process/process.hpp"
#include "service/netguard/powershell_runner.hpp"
#include "service/netguard/tests/stand_in_fixture.hpp"
#include "service/platform/process_times.hpp"
#include "service/platform/registry.hpp"

namespace qm::netguard {
namespace {

using namespace std::chrono_literals;
using platform::NrptRule;
using platform::SimulatedNrpt;

const std::string kOwned = "Quellmark.NativeTUN.0123456789abcdef0123456789abcdef";

TEST(NRPTScripts, WatchdogTextIsTwentyTwoLines) {
  // The order carries the guarantees. The parent's id and start time are checked before the rule
  // is added, so a parent that is gone gets none. NRPT_READY is written only after the rule has
  // passed the policy check. All of this sits inside try, so finally removes the rule by display
  // name after a normal stop and after a throw alike.
  const std::string want =
      "$ErrorActionPreference = 'Stop'\n"
      "$expectedDNS = @(@('10.0.0.1','1.1.1.1') | Sort-Object -Unique)\n"
      "function Assert-NativeNrpt { $policies = @(Get-DnsClientNrptPolicy -Effective); if "
      "(@($policies | Where-Object { $_.Namespace -eq '.' }).Count -ne 1) { throw "
      "'NRPT_NOT_EFFECTIVE' }; foreach ($policy in $policies) { $actual = "
      "@((@($policy.NameServers) -join ',') -split '[,;\\s]+' | Where-Object { $_ } | "
      "Sort-Object -Unique); if ($actual.Count -eq 0 -or @(Compare-Object -ReferenceObject "
      "$expectedDNS -DifferenceObject $actual).Count -ne 0) { throw 'NRPT_POLICY_CONFLICT' } } }\n"
      "$parent = $null\n"
      "try {\n"
      "  try { $parent = [System.Diagnostics.Process]::GetProcessById(4242) } catch { throw "
      "'NRPT_PARENT_GONE' }; if ($parent.HasExited -or $parent.StartTime.ToFileTimeUtc() -ne "
      "133500000000000000) { throw 'NRPT_PARENT_GONE' }\n"
      "  Add-DnsClientNrptRule -Namespace '.' -NameServers @('10.0.0.1','1.1.1.1') -DisplayName "
      "'" +
      kOwned +
      "' -Comment 'Quellmark native TUN DNS lease'\n"
      "  Clear-DnsClientCache\n"
      "  Assert-NativeNrpt\n"
      "  [Console]::Out.WriteLine('NRPT_READY'); [Console]::Out.Flush()\n"
      "  $stdin = [Console]::OpenStandardInput(); $stopByte = New-Object byte[] 1; $stopRead = "
      "$stdin.ReadAsync($stopByte, 0, 1)\n"
      "  $waits = 0\n"
      "  while (-not $parent.WaitForExit(250)) {\n"
      "    if ($stopRead.IsCompleted) { break }\n"
      "    $waits++; if ($waits % 8 -eq 0) { Assert-NativeNrpt }\n"
      "  }\n"
      "} finally {\n"
      "  $removed = $false; for ($attempt = 1; $attempt -le 20 -and -not $removed; $attempt++) { "
      "try { $matching = @(Get-DnsClientNrptRule | Where-Object { $_.DisplayName -eq '" +
      kOwned +
      "' }); foreach ($rule in $matching) { Remove-DnsClientNrptRule -Name $rule.Name -Force }; "
      "Clear-DnsClientCache; $removed = $true } catch { Start-Sleep -Milliseconds 250 } }\n"
      "  if ($null -ne $parent) { $parent.Dispose() }\n"
      "  if (-not $removed) { throw 'NRPT_CLEANUP_FAILED' }\n"
      "}\n"
      "exit 0";
  // In this script each parent wait lasts 250 ms and every eighth one repeats the policy check, so
  // about every 2 s. A finished read on stdin, by a byte or by end of input, ends the loop.
  // Clean-up tries at most 20 times with 250 ms after each failure, about 5 s of sleeping.
  const std::string got =
      buildNRPTWatchdogScript(kOwned, {"10.0.0.1", "1.1.1.1"}, 4242, 133500000000000000ull, false);
  EXPECT_EQ(got, want);
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 21);

  // Private mode differs only in which effective entries are held to the
  // servers: those for the catch-all namespace.
  std::string privateWant = want;
  // This text must occur in want exactly: with find at npos, replace would throw out_of_range.
  // Both modes still demand exactly one "." policy.
  const std::string nativePolicies = "$policies = @(Get-DnsClientNrptPolicy -Effective);";
  privateWant.replace(privateWant.find(nativePolicies), nativePolicies.size(),
                      "$policies = @(Get-DnsClientNrptPolicy -Effective | Where-Object { "
                      "@($_.Namespace) -contains '.' });");
  EXPECT_EQ(
      buildNRPTWatchdogScript(kOwned, {"10.0.0.1", "1.1.1.1"}, 4242, 133500000000000000ull, true),
      privateWant);
}

TEST(NRPTScripts, RemovalAndReconcileText) {
  // A quote inside the name is doubled, O'x becoming 'O''x', so the PowerShell literal does not
  // end early.
  EXPECT_EQ(buildRemoveNativeNRPTScript("Quellmark.NativeTUN.O'x"),
            "$ErrorActionPreference = 'Stop'\n"
            "$matching = @(Get-DnsClientNrptRule | Where-Object { $_.DisplayName -eq "
            "'Quellmark.NativeTUN.O''x' })\n"
            "foreach ($rule in $matching) { Remove-DnsClientNrptRule -Name $rule.Name -Force }\n"
            "Clear-DnsClientCache");
  // -cmatch is case-sensitive and the pattern is anchored at both ends, so a rule whose name
  // merely contains an owned name stays. The DNS cache is cleared only when an owned rule was
  // found, unlike the removal script above, which clears it each time.
  EXPECT_EQ(buildReconcileNativeNRPTScript(),
            "$ErrorActionPreference = 'Stop'\n"
            "$owned = @(Get-DnsClientNrptRule | Where-Object { $_.DisplayName -cmatch "
            "'^Quellmark\\.NativeTUN\\.[0-9a-f]{32}$' })\n"
            "if ($owned.Count -gt 0) { foreach ($rule in $owned) { Remove-DnsClientNrptRule -Name "
            "$rule.Name -Force }; Clear-DnsClientCache }");
}

// This check has to agree with the pattern in the reconcile script. Were it looser, reconcile
// would start a script that removes nothing; were it stricter, owned rules would be left.
TEST(NRPTScripts, OwnedNames) {
  struct Case {
    std::string name;
    bool owned;
  };
  const Case cases[] = {
      {kOwned, true},
      {"Quellmark.NativeTUN.0123456789ABCDEF0123456789abcdef", false},  // upper-case hex
      {"Quellmark.NativeTUN.0123456789abcdef0123456789abcde", false},   // 31 digits
      {"Quellmark.NativeTUN.0123456789abcdef0123456789abcdef0", false},
      {"quellmark.nativetun.0123456789abcdef0123456789abcdef", false},
      {"QuellmarkXNativeTUNX0123456789abcdef0123456789abcdef", false},  // dots are literal
      {"Quellmark.NativeTUN.0123456789abcdef0123456789abcdeg", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isOwnedNativeNRPTName(c.name), c.owned) << c.name;
}

class NRPTLeaseTest : public testing::StandInTest {
 protected:
  std::vector<NrptRule> rules() const {
    // Opens the store anew on each call and so reads what the watchdog process has written by
    // then. An unreadable store fails the test and yields an empty list.
    auto r = SimulatedNrpt(sim()).rules();
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<NrptRule>{};
  }
  void plantRule(const std::string& displayName, std::vector<std::string> namespaces,
                 std::vector<std::string> servers) const {
    ASSERT_TRUE(SimulatedNrpt(sim()).addRule(
        {"", displayName, std::move(namespaces), std::move(servers), ""}));
  }
};

TEST_F(NRPTLeaseTest, LeaseHoldsOneOwnedRuleUntilClosed) {
  auto lease = startNRPTLease(Context(), {"10.0.0.1", "1.1.1.1"});
  ASSERT_TRUE(lease) << lease.error().text();
  auto held = rules();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(isOwnedNativeNRPTName(held[0].displayName)) << held[0].displayName;
  EXPECT_EQ(held[0].namespaces, std::vector<std::string>{"."});
  EXPECT_EQ(held[0].nameServers, (std::vector<std::string>{"10.0.0.1", "1.1.1.1"}));
  EXPECT_EQ(held[0].comment, "Quellmark native TUN DNS lease");
  EXPECT_FALSE((*lease)->Err());
  EXPECT_TRUE(leftoverScripts().empty()) << "the watchdog's script file is deleted once it runs";

  // Two closes at once: one stop signal, both wait for the same exit.
  auto other = std::async(std::launch::async, [&] { return (*lease)->Close(Context()); });
  auto first = (*lease)->Close(Context());
  auto second = other.get();
  EXPECT_TRUE(first) << first.error().text();
  EXPECT_TRUE(second) << second.error().text();
  EXPECT_TRUE(rules().empty());
  EXPECT_TRUE((*lease)->Close(Context())) << "a later close reports the same clean exit";
  // Err is set once the watchdog has exited, even when it was asked to; whether the exit was clean
  // is told by Close.
  ASSERT_TRUE((*lease)->Err());
  EXPECT_EQ((*lease)->Err().text(), "native NRPT watchdog exited");
}

TEST_F(NRPTLeaseTest, AFirstLineOtherThanReadyFailsTheStartAndRemovesTheRule) {
  writeSimFile("powershell/nrpt-watchdog.json", R"({"first_line": "WARNING: x"})");
  auto lease = startNRPTLease(Context(), {"10.0.0.1"});
  ASSERT_FALSE(lease);
  // One line only: the clean-up exited normally, so no second line about a failed clean-up is
  // joined on.
  EXPECT_EQ(lease.error().text(), "native NRPT watchdog did not become ready");
  EXPECT_TRUE(rules().empty()) << "the watchdog's clean-up removed the rule it had added";
}

TEST_F(NRPTLeaseTest, AContextThatHasEndedFailsTheStartAndRemovesTheRule) {
  Context ctx = Context::withCancel(Context());
  ctx.cancel();
  auto lease = startNRPTLease(ctx, {"10.0.0.1"});
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().text(), "native NRPT watchdog did not become ready");
  EXPECT_TRUE(rules().empty());
}

TEST_F(NRPTLeaseTest, ServersAreCheckedBeforeAnyWatchdogStarts) {
  std::vector<std::string> seventeen;
  for (int i = 1; i <= 17; ++i) seventeen.push_back("10.0.0." + std::to_string(i));
  struct Case {
    bool privateMode;
    std::vector<std::string> servers;
    std::string want;
  };
  const Case cases[] = {
      {false, {}, "Windows native TUN requires tunnel DNS"},
      {false, {"2001:db8::53"}, "Windows native TUN requires unicast IPv4 tunnel DNS"},
      {false, {"10.0.0.1", "127.0.0.1"}, "Windows native TUN requires unicast IPv4 tunnel DNS"},
      {false, {"dns.example"}, "Windows native TUN requires unicast IPv4 tunnel DNS"},
      {true, {}, "private_profile_dns_invalid"},
      {true, seventeen, "private_profile_dns_invalid"},
      {true, {"0.0.0.0"}, "private_profile_dns_invalid"},
      {true, {"::"}, "private_profile_dns_invalid"},
      {true, {"1.1.1.1", "224.0.0.251"}, "private_profile_dns_invalid"},
      {true, {"ff02::fb"}, "private_profile_dns_invalid"},
      {true, {"1.1.1.1'; Remove-Item C:\\ -Recurse; '"}, "private_profile_dns_invalid"},
  };
  for (const Case& c : cases) {
    auto lease = c.privateMode ? startPrivateNRPTLease(Context(), c.servers)
                               : startNRPTLease(Context(), c.servers);
    ASSERT_FALSE(lease) << c.want;
    EXPECT_EQ(lease.error().text(), c.want);
  }
  EXPECT_TRUE(scriptsRun().empty());
}

TEST_F(NRPTLeaseTest, AnotherNamespaceWithOtherServersConflictsOnlyInNativeMode) {
  plantRule("Corporate", {"corp.example"}, {"192.0.2.53"});
  auto native = startNRPTLease(Context(), {"10.0.0.1"});
  ASSERT_FALSE(native);
  // The watchdog threw before its ready line, so its exit is a failure too.
  EXPECT_EQ(native.error().text(),
            "native NRPT watchdog did not become ready\nnative NRPT watchdog cleanup failed");
  ASSERT_EQ(rules().size(), 1u) << "only the planted rule is left";

  // A private lease holds only the catch-all entry to its servers, which may
  // be IPv6 there.
  auto priv = startPrivateNRPTLease(Context(), {"2001:db8::53", "10.0.0.1"});
  ASSERT_TRUE(priv) << priv.error().text();
  auto held = rules();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[1].nameServers, (std::vector<std::string>{"2001:db8::53", "10.0.0.1"}));
  ASSERT_TRUE((*priv)->Close(Context()));
  EXPECT_EQ(rules().size(), 1u);
}

TEST_F(NRPTLeaseTest, AWatchdogThatEndsOnAFailedCheckShowsInErrAndClose) {
  auto lease = startNRPTLease(Context(), {"10.0.0.1"});
  ASSERT_TRUE(lease) << lease.error().text();
  // A second catch-all rule makes the next periodic check fail.
  plantRule("Someone else", {"."}, {"192.0.2.53"});
  // The check comes about every 2 s, eight waits of 250 ms; 400 polls of 25 ms allow 10 s for it.
  for (int i = 0; i < 400 && !(*lease)->Err(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE((*lease)->Err()) << "the watchdog ended on its own";
  auto closed = (*lease)->Close(Context());
  ASSERT_FALSE(closed);
  // A thrown check ends the script with a failing exit code after finally has run, so Close fails
  // with this text although the owned rule is gone.
  EXPECT_EQ(closed.error().text(), "native NRPT watchdog cleanup failed");
  auto left = rules();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].displayName, "Someone else") << "the owned rule was still removed";
}

// A start that fails with a watchdog stuck in its clean-up returns after
// its bounded close; the watchdog is ended and its rule removed at once.
TEST_F(NRPTLeaseTest, AFailedStartEndsAStuckWatchdogAndRemovesItsRule) {
  writeSimFile("powershell/nrpt-watchdog.json",
               R"({"first_line": "WARNING: x", "hang_in_cleanup": true})");
  const auto began = std::chrono::steady_clock::now();
  auto lease = startNRPTLease(Context(), {"10.0.0.1"});
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(lease);
  EXPECT_TRUE(lease.error().text().starts_with("native NRPT watchdog did not become ready\n"))
      << lease.error().text();
  // The close is bounded at 10 s and the clean-up after the kill at 5 s;
  // the guard is wider so a loaded sanitizer run cannot trip it, and still
  // far below the 30 s a stuck watchdog once held the caller.
  EXPECT_LT(took, 20s);
  EXPECT_TRUE(rules().empty()) << "no catch-all rule outlives the failed start";
  // The first script is the watchdog; the second is the reconcile script, run after the kill
  // because the killed process could not finish its finally block.
  auto scripts = scriptsRun();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[1], buildReconcileNativeNRPTScript());
}

// Dropping a held lease neither makes its owner wait for the removal nor
// kills the watchdog that is removing the rule.
TEST_F(NRPTLeaseTest, ADroppedLeaseLeavesTheRemovalToItsWatchdog) {
  // The first removals fail, so the removal takes a while.
  writeSimFile("powershell/nrpt-watchdog.json", R"({"removal_failures": 8})");
  {
    auto lease = startNRPTLease(Context(), {"10.0.0.1"});
    ASSERT_TRUE(lease) << lease.error().text();
    ASSERT_EQ(rules().size(), 1u);
  }
  // Eight failed removals, each followed by 250 ms of sleep, keep the rule for about 2 s more, and
  // the ninth try is well within the script's 20. An owner that waited would find the store empty
  // here.
  EXPECT_EQ(rules().size(), 1u) << "the owner did not wait for the removal";
  for (int i = 0; i < 800 && !rules().empty(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(rules().empty()) << "the watchdog removed its rule";
}

// The watchdog script run straight by the stand-in, for a parent of the
// test's choosing and values that test the quoting.
struct DirectWatchdog {
  std::unique_ptr<process::Process> proc;
  // Has to stay open while the watchdog should run: when this end closes, the script's pending
  // read completes and the loop stops.
  process::UniqueFd in;
  std::unique_ptr<process::LineReader> out;
};

DirectWatchdog startDirect(const std::string& script) {
  auto path = writeTempPowerShellScript(script);
  EXPECT_TRUE(path);
  auto program = findPowerShell();
  EXPECT_TRUE(program);
  process::Options o;
  o.path = *program;
  o.args = powerShellFileArguments(*path);
  o.stdinMode = process::Stdio::Pipe;
  o.stdoutMode = process::Stdio::Pipe;
  auto proc = process::Process::start(Context(), o);
  EXPECT_TRUE(proc);
  DirectWatchdog w;
  // Both pipe ends are taken before the process is moved into w, since *proc is empty afterwards.
  w.in = (*proc)->takeStdin();
  w.out = std::make_unique<process::LineReader>((*proc)->takeStdout());
  w.proc = std::move(*proc);
  return w;
}

TEST_F(NRPTLeaseTest, AKilledParentsRuleGoesAtOnce) {
  process::Options o;
  o.path = "/bin/sleep";
  o.args = {"600"};
  auto parent = process::Process::start(Context(), o);
  ASSERT_TRUE(parent);
  // Read while the parent still runs; the script compares it exactly with the start time of that
  // process id.
  auto created = platform::processCreationFileTime((*parent)->pid());
  ASSERT_TRUE(created);
  DirectWatchdog w =
      startDirect(buildNRPTWatchdogScript(kOwned, {"10.0.0.1"}, (*parent)->pid(), *created, false));
  auto line = w.out->next();
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, "NRPT_READY");
  ASSERT_EQ(rules().size(), 1u);

  ASSERT_TRUE((*parent)->kill());
  // The stdin pipe is still open, so it is the parent's exit that ended the loop; finally runs and
  // the script reaches exit 0.
  EXPECT_TRUE(w.proc->wait()) << "leaving through the parent's exit is a clean end";
  EXPECT_TRUE(rules().empty());
}

TEST_F(NRPTLeaseTest, AParentThatIsNotTheOneThatAskedGetsNoRule) {
  auto created = platform::currentProcessCreationFileTime();
  ASSERT_TRUE(created);
  // The right id with another creation time: a reused process id.
  DirectWatchdog w =
      startDirect(buildNRPTWatchdogScript(kOwned, {"10.0.0.1"}, ::getpid(), *created + 1, false));
  auto line = w.out->next();
  ASSERT_TRUE(line);
  EXPECT_FALSE(*line) << "no ready line";
  // NRPT_PARENT_GONE is thrown before the rule is added, so the exit fails and there is nothing to
  // remove.
  EXPECT_FALSE(w.proc->wait());
  EXPECT_TRUE(rules().empty());
}

TEST_F(NRPTLeaseTest, TypographicQuotesInValuesStayInsideTheirLiterals) {
  auto created = platform::currentProcessCreationFileTime();
  ASSERT_TRUE(created);
  // PowerShell also reads U+2018 and U+2019 as single quotes, so they must be doubled like the
  // plain one. Otherwise the literal would end after "x" and the rest would run as a command.
  const std::string tricky = "Quellmark.NativeTUN.x\u2019; Remove-DnsClientNrptRule -Force; \u2018";
  DirectWatchdog w =
      startDirect(buildNRPTWatchdogScript(tricky, {"10.0.0.1"}, ::getpid(), *created, false));
  auto line = w.out->next();
  ASSERT_TRUE(line && *line) << "the stand-in read the whole script";
  EXPECT_EQ(**line, "NRPT_READY");
  auto held = rules();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].displayName, tricky);
  // End of input completes the script's one-byte read without a stop byte; the loop sees it after
  // its current wait of up to 250 ms.
  w.in.reset();
  EXPECT_TRUE(w.proc->wait());
  EXPECT_TRUE(rules().empty());

  // The removal script removes exactly the rule of that name.
  plantRule(tricky, {"."}, {"10.0.0.1"});
  // This is the name that would be left if tricky were cut at its first typographic quote, so the
  // script must not touch it.
  plantRule("Quellmark.NativeTUN.x", {"corp.example"}, {"10.0.0.1"});
  execPowerShellRunner runner;
  ASSERT_TRUE(runner.Run(Context(), buildRemoveNativeNRPTScript(tricky)));
  held = rules();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].displayName, "Quellmark.NativeTUN.x");
}

TEST_F(NRPTLeaseTest, ReconcileRunsTheScriptOnlyForAnOwnedRule) {
  auto registry = platform::makeSimulatedRegistry(sim());
  RecordingPowerShellRunner recorder;
  // No policy key at all.
  EXPECT_TRUE(reconcileNativeNRPT(Context(), *registry, recorder));
  // Only rules that are not owned.
  plantRule("Quellmark.NativeTUN.0123456789ABCDEF0123456789ABCDEF", {"."}, {"10.0.0.1"});
  plantRule("", {"corp.example"}, {"192.0.2.53"});
  EXPECT_TRUE(reconcileNativeNRPT(Context(), *registry, recorder));
  EXPECT_TRUE(recorder.scripts().empty());

  plantRule(kOwned, {"."}, {"10.0.0.1"});
  EXPECT_TRUE(reconcileNativeNRPT(Context(), *registry, recorder));
  EXPECT_EQ(recorder.scripts(), std::vector<std::string>{buildReconcileNativeNRPTScript()});

  // Run for real, the owned rule goes and the others stay.
  execPowerShellRunner runner;
  ASSERT_TRUE(reconcileNativeNRPT(Context(), *registry, runner));
  auto left = rules();
  ASSERT_EQ(left.size(), 2u);
  for (const NrptRule& r : left) EXPECT_FALSE(isOwnedNativeNRPTName(r.displayName));

  // A script failure is the runner's error.
  plantRule(kOwned, {"."}, {"10.0.0.1"});
  // The rule is planted again because without an owned one the runner is not called and could not
  // fail.
  recorder.failWith(Error("run PowerShell firewall script x: exit status 1: boom"));
  auto failed = reconcileNativeNRPT(Context(), *registry, recorder);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "run PowerShell firewall script x: exit status 1: boom");
}

TEST_F(NRPTLeaseTest, ReconcileReturnsARegistryFailureAndRunsNoScript) {
  // With the store unreadable, it cannot be known whether an owned rule exists; the error is
  // returned instead of being taken as no rules.
  writeSimFile("nrpt/rules.json", "{not json");
  auto registry = platform::makeSimulatedRegistry(sim());
  RecordingPowerShellRunner recorder;
  auto st = reconcileNativeNRPT(Context(), *registry, recorder);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("simulated NRPT store"), std::string::npos);
  EXPECT_TRUE(recorder.scripts().empty());
}

}  // namespace
}  // namespace qm::netguard
