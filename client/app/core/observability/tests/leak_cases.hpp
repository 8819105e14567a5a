#pragma once
// Secrets a support log really holds, each with what the scrubber must make
// of it and the secret text that must be gone afterwards. Shared by the
// scrubber's tests and the archive's.

namespace qm::client::diagnostics::testing {

struct LeakCase {
  const char* in;
  const char* out;
  const char* secret;
};

inline constexpr LeakCase kLeakCases[] = {
    {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n"
     "-----END OPENSSH PRIVATE KEY-----",
     "[REDACTED_KEY]", "b3BlbnNzaC1rZXktdjEAAAAA"},
    {"k -----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIOecKey01\n-----END EC PRIVATE KEY----- ok",
     "k [REDACTED_KEY] ok", "MHcCAQEEIOecKey01"},
    {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIFHzBJBgkqEncKey02\n"
     "-----END ENCRYPTED PRIVATE KEY-----",
     "[REDACTED_KEY]", "MIIFHzBJBgkqEncKey02"},
    // Cut off before its end marker: masked to the end of the text.
    {"key: -----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaCutOff03\nAAAA", "key: [REDACTED_KEY]",
     "b3BlbnNzaCutOff03"},
    // Lists cut off before their closing bracket: masked to the line end.
    {R"({"refresh_token":["LISTSECRET04","LISTSECRET05")", R"({"refresh_token":"[REDACTED]")",
     "LISTSECRET0"},
    {"hwid=[HWIDSECRET06\nnext line", "hwid=\"[REDACTED]\"\nnext line", "HWIDSECRET06"},
    // Names outside the first set.
    {R"({"secret": "SECRETVALUE07"})", R"({"secret": "[REDACTED]"})", "SECRETVALUE07"},
    {"passwd=PASSWDSECRET08 pass=PASSSECRET09 pwd=PWDSECRET10",
     "passwd=[REDACTED] pass=[REDACTED] pwd=[REDACTED]", "SECRET"},
    {"session=SESSIONSECRET11 credentials: CREDSECRET12",
     "session=[REDACTED] credentials: [REDACTED]", "SECRET"},
    {"X-Api-Key: APIKEYSECRET13\nX-Auth-Token: AUTHSECRET14",
     "X-Api-Key: [REDACTED]\nX-Auth-Token: [REDACTED]", "SECRET"},
    {"GET https://bucket.example.net/a/b?X-Amz-Signature=AMZSECRET15",
     "GET https://bucket.example.net/a/b?X-Amz-Signature=[REDACTED]", "AMZSECRET15"},
    // Passwords in the user information of any address.
    {"proxy socks5://u:PROXYSECRET16@proxy:1080 up", "proxy socks5://u:[REDACTED]@proxy:1080 up",
     "PROXYSECRET16"},
    {"redis://:REDISSECRET17@10.0.0.5:6379", "redis://:[REDACTED]@[REDACTED_IP]:6379",
     "REDISSECRET17"},
    {"amqp://guest:AMQPSECRET18@[fe80::1]", "amqp://guest:[REDACTED]@[[REDACTED_IP]]",
     "AMQPSECRET18"},
    // Quoted values to their real closing quote.
    {R"({"refresh_token":"abc\"QUOTESECRET19"})", R"({"refresh_token":"[REDACTED]"})",
     "QUOTESECRET19"},
    {R"(api_key = "SPACESECRET20 KEY WITH SPACES")", R"(api_key = "[REDACTED]")", "SPACES"},
    {"{'password': 'SINGLESECRET21'}", "{'password': '[REDACTED]'}", "SINGLESECRET21"},
    // JSON written escaped inside a log line, once or twice.
    {R"(req body={\"password\":\"ESCSECRET22\",\"user\":\"bob\"})",
     R"(req body={\"password\":\"[REDACTED]\",\"user\":\"bob\"})", "ESCSECRET22"},
    {R"(payload "{\"refresh_token\" : \"ESC SECRET23\"}")",
     R"(payload "{\"refresh_token\" : \"[REDACTED]\"}")", "SECRET23"},
    {R"({\"hwid\":[\"x]\", \"ESCLIST24\"]})", R"({\"hwid\":"[REDACTED]"})", "ESCLIST24"},
    {R"(password=\"BARESECRET25\" next)", R"(password=\"[REDACTED]\" next)", "BARESECRET25"},
    {R"(body="{\\\"token\\\":\\\"DBLSECRET26\\\"}")",
     R"(body="{\\\"token\\\":\\\"[REDACTED]\\\"}")", "DBLSECRET26"},
    // Items of a list that hold a closing bracket, in either quotes or with
    // an escaped quote.
    {"{'hwid': ['a]', 'SQLIST27'], 'x': 1}", R"({'hwid': "[REDACTED]", 'x': 1})", "SQLIST27"},
    {R"({"hwid": ["a\"]", "DQLIST28"]})", R"({"hwid": "[REDACTED]"})", "DQLIST28"},
    {R"(hwid: ['it\'s]', 'SQLIST29'] tail)", R"(hwid: "[REDACTED]" tail)", "SQLIST29"},
    // ... and cut off after such an item: masked to the line end.
    {"hwid=['cut]', 'SQCUT30'\nnext", "hwid=\"[REDACTED]\"\nnext", "SQCUT30"},
    // A card number followed by other hexadecimal text is no digest.
    {"pan 4111111111111111abcdefabcdef0123456789", "pan [REDACTED_CARD]abcdefabcdef0123456789",
     "4111111111111111"},
};

}  // namespace qm::client::diagnostics::testing
