/*
 * Pins down how per-site routing rules are read, normalised, limited and written back. Loose input
 * goes through normalizeSiteDomain and normalizeSiteCidr, while LocalSiteRules is built from a
 * strict JSON document or from a line-based text form, and what either form writes must read back
 * to an equal value. Where a refusal needs a specific reason, codeOf extracts the error code, so
 * the order in which the readers apply their checks is part of what is tested. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include "client/app/core/runtime/local_site_rules.hpp"
#include "client/app/core/runtime/tests/test_support.hpp"

namespace qm::client::runtime {
namespace {

using Action = LocalSiteRuleAction;
using Code = LocalSiteRulesErrorCode;
using Mode = LocalSiteRulesMode;
using testing::errorText;

// Gives nullopt for a successful result, so comparing it with an expected code fails the test when
// bad input is accepted, without a separate success check.
template <class T>
std::optional<Code> codeOf(const qm::Result<T>& r) {
  return r ? std::nullopt : localSiteRulesErrorCode(r.error());
}

TEST(LocalSiteRulesTest, NormalisesDomainsAndRoutes) {
  // The first two literals are split after their escapes because a hex escape takes in every hex
  // digit that follows: unsplit, the c of "cher" would become part of the escape.
  struct Case {
    const char* in;
    const char* domain;  // nullptr: refused
  } domains[] = {
      {"b\xC3\xBC"
       "cher.de",
       "xn--bcher-kva.de"},
      {"B\xC3\x9C"
       "CHER.DE",
       "xn--bcher-kva.de"},
      {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84",
       "xn--e1afmkfd.xn--p1ai"},
      {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80\xE3\x80\x82\xD1\x80\xD1\x84",
       "xn--e1afmkfd.xn--p1ai"},
      {"https://User-Free.Example.com:8443/path?q#f", "user-free.example.com"},
      {"localhost", "localhost"},
      {"*.example.com", nullptr},
      {"exa mple.com", nullptr},
      {"user@example.com", nullptr},
      {"example.com:0", nullptr},
      {"a_b.example", nullptr},
      {"10.0.0.1", nullptr},
      {"example..com", nullptr},
  };
  // A URL is cut down to its host, but the port is still checked before it is dropped: 8443 passes
  // and 0 is refused. Wildcards, user-info, underscores and addresses are refused rather than
  // repaired.
  for (const auto& c : domains) {
    const auto r = normalizeSiteDomain(QString::fromUtf8(c.in));
    if (c.domain == nullptr) {
      EXPECT_EQ(codeOf(r), Code::invalidSelector) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in << ": " << errorText(r);
      EXPECT_EQ(r->toStdString(), c.domain) << c.in;
    }
  }
  struct CidrCase {
    const char* in;
    const char* cidr;
  } cidrs[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"10.0.0.0/08", "10.0.0.0/8"},
      {"192.168.77.200/24", "192.168.77.0/24"},
      {"10.0.0.1", "10.0.0.1/32"},
      {"fd00::1", "fd00::1/128"},
      {"FD00:0:0:0:0:0:ABCD:1/64", "fd00::/64"},
      {"[fd00::1]", "fd00::1/128"},
      {"https://10.1.2.3/path", "10.1.2.3/32"},
      {"10.0.0.0/33", nullptr},
      {"10.0.0.0/+8", nullptr},
      {"10.0.0.0/0x8", nullptr},
      {"example.com", nullptr},
  };
  for (const auto& c : cidrs) {
    const auto r = normalizeSiteCidr(QString::fromUtf8(c.in));
    if (c.cidr == nullptr) {
      EXPECT_EQ(codeOf(r), Code::invalidSelector) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in << ": " << errorText(r);
      EXPECT_EQ(r->toStdString(), c.cidr) << c.in;
    }
  }
}

TEST(LocalSiteRulesTest, StrictJsonReader) {
  // Repeats are dropped per action. The direct rule keeps a.example although the first vpn rule
  // names it, while the second vpn rule loses it.
  const auto ok = LocalSiteRules::fromJson(Json::parse(R"({
    "contract": "quellmark.local-site-rules.v1", "mode": "exceptions",
    "rules": [{"action": "vpn", "domain": ["a.example"], "ip_cidr": ["10.1.2.3/8"]},
              {"action": "direct", "domain": ["a.example"], "domain_suffix": ["example"]},
              {"action": "vpn", "domain": ["a.example"]}]})"));
  ASSERT_TRUE(ok) << errorText(ok);
  ASSERT_EQ(ok->rules().size(), 2);  // the third rule lost its only selector and is dropped
  EXPECT_EQ(ok->rules()[0].ipCidr(), QList<QString>{"10.0.0.0/8"});
  // Comparing the dump also fixes the member order and shows that empty selector lists are not
  // written.
  EXPECT_EQ(ok->toJson().dump(),
            R"({"contract":"quellmark.local-site-rules.v1","mode":"exceptions","rules":[)"
            R"({"action":"vpn","domain":["a.example"],"ip_cidr":["10.0.0.0/8"]},)"
            R"({"action":"direct","domain":["a.example"],"domain_suffix":["example"]}]})");
  EXPECT_EQ(LocalSiteRules::fromJson(ok->toJson()).value(), *ok);
  // Mode and rules are absent too, yet the contract is the fault reported, because it is checked
  // first.
  EXPECT_EQ(errorText(LocalSiteRules::fromJson(Json::parse(R"({"contract":"x"})"))),
            "local_site_rules_invalidContract");

  // JSON is held to the canonical form for domains: upper case and non-ASCII names are refused
  // here, although normalizeSiteDomain would convert them. A rule needs a known action and at
  // least one selector, and only_selected mode takes no direct rules.
  struct Case {
    const char* json;
    Code code;
  } cases[] = {
      {R"([])", Code::invalidRule},
      {R"({"contract":"quellmark.local-site-rules.v1","mode":"exceptions","rules":[],"x":1})",
       Code::unknownField},
      {R"({"contract":"v0","mode":"bogus","rules":[]})", Code::invalidContract},
      {R"({"contract":"quellmark.local-site-rules.v1","rules":[]})", Code::invalidMode},
      {R"({"contract":"quellmark.local-site-rules.v1","mode":"exceptions"})", Code::invalidRule},
      {R"({"contract":"quellmark.local-site-rules.v1","mode":"exceptions","rules":[5]})",
       Code::invalidRule},
      {R"({"contract":"quellmark.local-site-rules.v1","mode":"exceptions","rules":[{"action":"vpn","x":[]}]})",
       Code::unknownField},
      {R"({"contract":"quellmark.local-site-rules.v1","mode":"exceptions","rules":[{"action":"proxy","domain":["a.b"]}]})",
       Code::invalidRule},
      {R"({"contract":"quellmark.local-site-rules.v1","mode":"exceptions","rules":[{"action":"vpn"}]})",
       Code::invalidRule},
      {R"({"contract":"quellmark.local-site-rules.v1","mode":"exceptions","rules":[{"action":"vpn","domain":"a.b"}]})",
       Code::invalidSelector},
      {R"({"contract":"quellmark.local-site-rules.v1","mode":"exceptions","rules":[{"action":"vpn","domain":["A.example"]}]})",
       Code::invalidSelector},
      {R"({"contract":"quellmark.local-site-rules.v1","mode":"exceptions","rules":[{"action":"vpn","domain":["b\u00fccher.de"]}]})",
       Code::invalidSelector},
      {R"({"contract":"quellmark.local-site-rules.v1","mode":"exceptions","rules":[{"action":"vpn","domain":["a_b.example"]}]})",
       Code::invalidSelector},
      {R"({"contract":"quellmark.local-site-rules.v1","mode":"exceptions","rules":[{"action":"vpn","ip_cidr":[" 10.0.0.0/8"]}]})",
       Code::invalidSelector},
      {R"({"contract":"quellmark.local-site-rules.v1","mode":"only_selected","rules":[{"action":"direct","domain":["a.b"]}]})",
       Code::invalidRule},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codeOf(LocalSiteRules::fromJson(Json::parse(c.json))), c.code) << c.json;
  }
  Json longDomain = Json::parse(
      R"({"contract":"quellmark.local-site-rules.v1","mode":"exceptions","rules":[{"action":"vpn"}]})");
  longDomain["rules"][0]["domain"] =
      Json::array({std::string(50, 'a') + "." + std::string(50, 'b') + "." + std::string(50, 'c') +
                   "." + std::string(50, 'd') + "." + std::string(53, 'e')});  // 254 characters
  EXPECT_EQ(codeOf(LocalSiteRules::fromJson(longDomain)), Code::invalidSelector);
}

// Builds a document with rules times selectorsPerRule exact domains, alternating vpn and direct.
Json rulesDocument(int rules, int selectorsPerRule) {
  Json doc =
      Json::parse(R"({"contract":"quellmark.local-site-rules.v1","mode":"exceptions","rules":[]})");
  // Runs on across the rules so that no host name repeats; repeated names would be dropped as
  // duplicates and the counts would fall below what the test asks for.
  int n = 0;
  for (int r = 0; r < rules; ++r) {
    Json list = Json::array();
    for (int s = 0; s < selectorsPerRule; ++s)
      list.push_back("h" + std::to_string(n++) + ".example");
    doc["rules"].push_back({{"action", r % 2 ? "direct" : "vpn"}, {"domain", list}});
  }
  return doc;
}

TEST(LocalSiteRulesTest, LimitsOnRulesAndSelectors) {
  EXPECT_TRUE(LocalSiteRules::fromJson(rulesDocument(64, 1)));
  EXPECT_EQ(codeOf(LocalSiteRules::fromJson(rulesDocument(65, 1))), Code::tooManyRules);
  // 40 rules of 50 selectors make exactly 2000, the highest accepted total, while staying well
  // under the 64-rule limit.
  EXPECT_TRUE(LocalSiteRules::fromJson(rulesDocument(40, 50)));
  Json over = rulesDocument(40, 50);
  over["rules"][39]["ip_cidr"] = Json::array({"not a route"});  // counted before it is tested
  // The 2001st selector is also malformed, so getting tooManySelectors instead of invalidSelector
  // proves the count comes first.
  EXPECT_EQ(codeOf(LocalSiteRules::fromJson(over)), Code::tooManySelectors);

  // All these lines share one action and so form a single rule, which leaves the selector limit as
  // the only one in reach.
  QStringList lines;
  for (int i = 0; i < 2000; ++i) lines.append(QStringLiteral("h%1.example").arg(i));
  EXPECT_TRUE(LocalSiteRules::fromText(lines.join(u'\n'), Mode::exceptions));
  lines.append(QStringLiteral("# comments and blank lines do not count"));
  lines.append(QString());
  EXPECT_TRUE(LocalSiteRules::fromText(lines.join(u'\n'), Mode::exceptions));
  // With the comment and the blank line ignored, this is selector 2001.
  lines.append(QStringLiteral("one-more.example"));
  EXPECT_EQ(codeOf(LocalSiteRules::fromText(lines.join(u'\n'), Mode::exceptions)),
            Code::tooManySelectors);

  // Every second line starts with "!", so the action changes on each line and each line opens a
  // rule of its own: 64 lines give 64 rules.
  QStringList runs;
  for (int i = 0; i < 64; ++i)
    runs.append((i % 2 ? QStringLiteral("!") : QString()) + QStringLiteral("r%1.example").arg(i));
  const auto sixtyFour = LocalSiteRules::fromText(runs.join(u'\n'), Mode::exceptions);
  ASSERT_TRUE(sixtyFour) << errorText(sixtyFour);
  EXPECT_EQ(sixtyFour->rules().size(), 64);
  runs.append(QStringLiteral("r64.example"));
  EXPECT_EQ(codeOf(LocalSiteRules::fromText(runs.join(u'\n'), Mode::exceptions)),
            Code::tooManyRules);
}

TEST(LocalSiteRulesTest, TextForm) {
  // Mixes the three line endings on purpose. A "domain:" prefix means an exact host, a bare name
  // or URL a suffix, an address a route, and "!" the direct action.
  const QString text = QStringLiteral(
      "  # my sites\r\n"
      "domain:Exact.Example\n"
      "B\u00DCCHER.de\r"
      "https://video.example/watch?v=1\n"
      "10.1.2.3/8\n"
      "[fd00::1]\n"
      "\n"
      "!  bank.example\n"
      "!192.168.0.0/16\n"
      "vpn-again.example");
  const auto r = LocalSiteRules::fromText(text, Mode::exceptions);
  ASSERT_TRUE(r) << errorText(r);
  // Neighbouring lines with the same action are gathered into one rule: five vpn lines, two direct
  // lines, then one vpn line. The last stays separate because the direct rule lies between.
  ASSERT_EQ(r->rules().size(), 3);
  EXPECT_EQ(r->rules()[0].domain(), QList<QString>{"exact.example"});
  EXPECT_EQ(r->rules()[0].domainSuffix(), (QList<QString>{"xn--bcher-kva.de", "video.example"}));
  EXPECT_EQ(r->rules()[0].ipCidr(), (QList<QString>{"10.0.0.0/8", "fd00::1/128"}));
  EXPECT_EQ(r->rules()[1].action(), Action::direct);
  // Each rule is written as exact domains, then suffixes, then routes. The comment and blank line
  // are not kept.
  EXPECT_EQ(r->toText(),
            QStringLiteral("domain:exact.example\nxn--bcher-kva.de\nvideo.example\n10.0.0.0/8\n"
                           "fd00::1/128\n!bank.example\n!192.168.0.0/16\nvpn-again.example"));
  EXPECT_EQ(LocalSiteRules::fromText(r->toText(), Mode::exceptions).value(), *r);

  // Two consecutive vpn rules come back from their text as one rule.
  const auto a = LocalSiteRule::create(Action::vpn, {"a.example"}, {}, {});
  const auto b = LocalSiteRule::create(Action::vpn, {}, {"b.example"}, {});
  // The rules differ only in selector kind, a.example being exact and b.example a suffix, so
  // create keeps both.
  const auto two = LocalSiteRules::create(Mode::exceptions, {*a, *b});
  ASSERT_TRUE(two);
  EXPECT_EQ(LocalSiteRules::fromText(two->toText(), Mode::exceptions)->rules().size(), 1);

  // A suffix of digits and dots would be written back as a line that reads
  // as an address, so neither form accepts one: what is saved reads again.
  EXPECT_FALSE(LocalSiteRules::fromText(QStringLiteral("!192.3168.0.0#16"), Mode::exceptions));
  EXPECT_FALSE(LocalSiteRule::create(Action::vpn, {}, {"1.2"}, {}));

  // A "#" after a selector does not start a comment, and the "domain:" prefix must be in lower
  // case. In onlySelected mode a "!" line is refused, just as a direct rule is in JSON.
  struct Case {
    const char* text;
    Mode mode;
    Code code;
  } cases[] = {
      {"site.example # note", Mode::exceptions, Code::invalidSelector},
      {"*.example.com", Mode::exceptions, Code::invalidSelector},
      {"Domain:site.example", Mode::exceptions, Code::invalidSelector},
      {"10.0.0.0/33", Mode::exceptions, Code::invalidSelector},
      {"a.example\n!b.example", Mode::onlySelected, Code::invalidRule},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codeOf(LocalSiteRules::fromText(QString::fromUtf8(c.text), c.mode)), c.code)
        << c.text;
  }
  EXPECT_EQ(LocalSiteRules::empty().toText(), QString());
  // Empty text is a valid rule set without rules, and it still carries the mode passed in.
  const auto none = LocalSiteRules::fromText(QString(), Mode::onlySelected);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->mode(), Mode::onlySelected);
  EXPECT_TRUE(none->rules().isEmpty());
}

}  // namespace
}  // namespace qm::client::runtime
