// The scrubber's shared rules: the compiled patterns, the sensitive name
// lists and the ECMAScript character classes the patterns follow.

#include "client/app/core/observability/redaction_rules.hpp"

#include <array>

namespace qm::client::diagnostics::redaction {

// Supplies the data and character tests that the redaction passes work from. The patterns and name
// sets are function-local statics: the first call builds them, with initialisation that C++ makes
// thread-safe, and later calls return the same const object. The name sets hold normalised
// spellings, so a field or query name has to pass through normalizedFieldName() before it is
// looked up. The replacement helpers run on replaceEach(), which turns off the matcher's own check
// of the subject, so text has to pass hasUnpairedSurrogate() before it reaches them.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// "Device-ID", "device_id" and "deviceId" all become "deviceid", so one set entry covers every
// spelling. Non-ASCII letters are dropped rather than folded, and a name with nothing left becomes
// empty, which matches no entry in the sets below.
QString normalizedFieldName(QStringView name) {
  QString out;
  out.reserve(name.size());
  for (const QChar c : name) {
    const char16_t u = c.unicode();
    if (u >= u'A' && u <= u'Z') {
      // Plain ASCII arithmetic, independent of locale and Unicode case rules: 'K' (0x4B) plus 0x20
      // is 'k' (0x6B).
      out.append(QChar(u + (u'a' - u'A')));
    } else if ((u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9')) {
      out.append(c);
    }
  }
  return out;
}

// Entries go in as written, without normalising, and duplicates collapse. An entry with a capital
// or an underscore could never equal a normalised name.
QSet<QString> setOf(std::initializer_list<const char*> names) {
  QSet<QString> out;
  for (const char* name : names) out.insert(QString::fromLatin1(name));
  return out;
}

// Lookup is by whole name, not by part: "token" does not cover "authtoken", which is why compound
// names have entries of their own.
const QSet<QString>& normalizedRedactedFieldNames() {
  static const QSet<QString> names = setOf({
      "accesstoken",
      "signedpayload",
      "refreshtoken",
      "sessionid",
      "clientdeviceid",
      "deviceid",
      "continuity",
      "continuityrawid",
      "rawstableid",
      "androidid",
      "machineguid",
      "machineid",
      "platformuuid",
      "usersid",
      "privatekey",
      "presharedkey",
      "headerprotectionkey",
      "deviceprivatekey",
      "publickey",
      "clientpublickey",
      "devicepublickey",
      "codeverifier",
      "authorizationcode",
      "shortid",
      "shortuuid",
      "remnawaveshortuuid",
      "secretkey",
      "servername",
      "serverhost",
      "bootstrapip",
      "bootstrapips",
      "serverbootstrapips",
      "bootstrapendpointip",
      "activationcode",
      "subscriptionurl",
      "subscriptionlink",
      "subscriptionlinks",
      "rawsubscriptionlink",
      "rawsubscriptionlinks",
      "xraysubscriptionurl",
      "xraysubscriptionlink",
      "vpnprofileuri",
      "vpnprofileuris",
      "connecturl",
      "profileurl",
      "happprofiles",
      "uuid",
      "password",
      "bearer",
      "authorization",
      "hwid",
      "rawhwid",
      "remotehwid",
      "clientip",
      "remoteip",
      "useragent",
      "xinternalserviceauth",
      "remnawavesignature",
      "xremnawavesignature",
      "setcookie",
      "proxyauthorization",
      "xforwardedfor",
      "forwarded",
      "realip",
      "cfconnectingip",
      "ipaddress",
      "endpoint",
      "remoteendpoint",
      "peerendpoint",
      "serverendpoint",
      "serverendpointipv4exclusions",
      "serverendpointipv6exclusions",
      "dnsserver",
      "dnsservers",
      "dnsbypasssource",
      "dnsbypassexternalip",
      "sni",
      "realitypublickey",
      "fingerprint",
      "flow",
      "cookie",
      "email",
      "emailaddress",
      "phone",
      "phonenumber",
      "telegramid",
      "telegramusername",
      "chatid",
      "userid",
      "externalref",
      "remnawaveuseruuid",
      "remnawaveuserid",
      "accountid",
      "customerid",
      "stripecustomerid",
      "cardnumber",
      "cardpan",
      "cvc",
      "cvv",
      "paymentmethod",
      "paymentcredential",
      "sharedpaymenttoken",
      "receipt",
      "transactionid",
      "orderid",
      "aggregatedid",
      "eventuniqueid",
      "eventtoken",
      "token",
      "projecttoken",
      "kpiauthtoken",
      "authtoken",
      "idtoken",
      "paymenttoken",
      "checkouttoken",
      "apikey",
      "apitoken",
      "clientsecret",
      "accesskey",
      "signature",
      "sig",
      "csrf",
      "csrftoken",
      // Names a log line uses for passwords, sessions and service keys.
      "secret",
      "pass",
      "passwd",
      "pwd",
      "session",
      "credentials",
      "xapikey",
      "xauthtoken",
      "xamzsignature",
  });
  return names;
}

// A separate literal list, not derived from normalizedRedactedFieldNames(): a name added here has
// to be added there too, or the two fall out of step.
const QSet<QString>& deviceContinuityNames() {
  static const QSet<QString> names =
      setOf({"continuity", "continuityrawid", "rawstableid", "androidid", "machineguid",
             "machineid", "platformuuid", "usersid"});
  return names;
}

// Not a subset of the field names: "code", "key" and "clientid" count only in a query.
// hasCredentialLikeQuery() decodes and normalises each key first, so "access%5Ftoken" becomes
// "access_token", then "accesstoken", and that one hit masks the whole address.
const QSet<QString>& credentialQueryKeys() {
  static const QSet<QString> names = setOf({"accesstoken",
                                            "refreshtoken",
                                            "authtoken",
                                            "apitoken",
                                            "apikey",
                                            "clientsecret",
                                            "session",
                                            "sessionid",
                                            "secret",
                                            "password",
                                            "pass",
                                            "hwid",
                                            "uuid",
                                            "externalref",
                                            "remnawaveuseruuid",
                                            "remnawaveuserid",
                                            "deviceid",
                                            "clientdeviceid",
                                            "clientid",
                                            "subscriptionurl",
                                            "shortuuid",
                                            "code",
                                            "token",
                                            "key",
                                            "cardnumber",
                                            "cardpan",
                                            "cvc",
                                            "cvv",
                                            "paymentcredential",
                                            "sharedpaymenttoken"});
  return names;
}

// Compares the raw key exactly, case and underscores included, so a key that has been through
// normalizedFieldName() never matches.
bool isPrivacyFlagKey(QStringView key) {
  // The size has to equal the number of entries: a larger one would leave a null view at the end,
  // which compares equal to an empty key.
  static const std::array<QStringView, 5> keys{
      u"archive_metadata_contains_raw_values", u"raw_hwid_included",
      u"raw_subscription_links_included", u"raw_vpn_profile_uris_included", u"support_packet_mode"};
  for (const QStringView k : keys) {
    if (k == key) return true;
  }
  return false;
}

// Text the matcher cannot read whole: an unpaired UTF-16 surrogate.
bool hasUnpairedSurrogate(QStringView text) {
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    const QChar c = text[i];
    if (c.isHighSurrogate()) {
      // The bounds test comes first, so a high surrogate as the last unit counts as unpaired
      // without a read past the end.
      if (i + 1 < n && text[i + 1].isLowSurrogate()) {
        // Together with the loop's own step this passes both halves of D83D DE00; otherwise the
        // low half would be reported as unpaired.
        ++i;
        continue;
      }
      return true;
    }
    // Low halves of valid pairs were skipped above, so one met here has no high half before it.
    if (c.isLowSurrogate()) return true;
  }
  return false;
}

QString replaceAllWith(const QString& text, const QRegularExpression& re, const QString& with) {
  // The replacement goes in literally: a "\1" inside it is not expanded, as QString::replace()
  // with a pattern would do.
  return replaceEach(text, re, [&](const QRegularExpressionMatch&) { return with; });
}

// Group 1 stays, the rest of the match becomes `with`.
QString keepPrefix(const QString& text, const QRegularExpression& re, const QString& with) {
  // The pattern has to have a group 1, or the prefix is lost. With the authorizationHeader
  // pattern, "Authorization: Basic abc" keeps "Authorization: " and only "Basic abc" is replaced.
  return replaceEach(text, re,
                     [&](const QRegularExpressionMatch& m) { return m.captured(1) + with; });
}

// QChar::isSpace() is no substitute: it accepts U+0085, which ECMAScript does not, and rejects
// U+FEFF, which ECMAScript counts as white space.
bool isEcmaWhiteSpace(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 0x09 && u <= 0x0D) || u == 0x20 || u == 0xA0 || u == 0x1680 ||
         (u >= 0x2000 && u <= 0x200A) || u == 0x2028 || u == 0x2029 || u == 0x202F || u == 0x205F ||
         u == 0x3000 || u == 0xFEFF;
}

// Narrower than white space: vertical tab and form feed do not end a line.
bool isLineTerminator(QChar c) {
  const char16_t u = c.unicode();
  return u == u'\n' || u == u'\r' || u == 0x2028 || u == 0x2029;
}

// Where the line holding `from` ends: its line terminator, or the text's end.
qsizetype lineEnd(QStringView text, qsizetype from) {
  while (from < text.size() && !isLineTerminator(text[from])) ++from;
  // In "ab\r\ncd" a start of 0 gives 2, the index of the "\r". A start already on a terminator or
  // at the end comes back unchanged.
  return from;
}

bool isWordCharacter(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
         u == u'_';
}
}  // namespace qm::client::diagnostics::redaction
