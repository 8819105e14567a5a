// The embedded contract schema of signed transport blocks. It keeps to the
// JSON Schema subset that matchesTransportSchema implements: every object has
// additionalProperties false, and there are no references. The shapes both
// contracts share (a host name, the Reality block, the VLESS server list,
// one Reality stream) are written once below and joined into the one text
// at compile time, so each contract still reads as its shape in full order.
#include <array>
#include <cstddef>
#include <string_view>

namespace qm::compiler {

// A const at namespace scope has internal linkage by default. This declaration gives the
// definition at the end external linkage, so other translation units can name it.
extern const std::string_view kTransportContractSchemaText;

namespace {

// The pieces joined end to end into one constant text.
template <const std::string_view&... Parts>
struct JoinedSchemaText {
  // The pieces are references to constants, so their lengths can be summed at compile time and the
  // array below fits them exactly.
  static constexpr std::size_t kSize = (Parts.size() + ... + 0);
  // The characters need static storage, since a string_view owns nothing. The loop copies the
  // pieces in argument order, and the write position ends at kSize.
  static constexpr std::array<char, kSize> kChars = [] {
    std::array<char, kSize> chars{};
    std::size_t at = 0;
    for (std::string_view part : {Parts...}) {
      for (char c : part) chars[at++] = c;
    }
    return chars;
  }();
  // There is no terminating NUL behind this view, so readers must go by its size. As a static
  // constant it can initialise a named piece that is then joined into a larger text.
  static constexpr std::string_view kText{kChars.data(), kChars.size()};
};

// clang-format off

// A server address or a Reality server name: a host name or an address.
constexpr std::string_view kHostNameSchema = R"schema(
  {"type": "string", "minLength": 1, "maxLength": 253, "pattern": "^[^\\x00-\\x20\\x7F]+$"})schema";

// The Reality block every stream of both contracts carries.
constexpr std::string_view kRealityHead = R"schema(
  "realitySettings": {
    "type": "object",
    "additionalProperties": false,
    "required": ["serverName", "publicKey", "shortId", "fingerprint"],
    "properties": {
      "serverName": )schema";
// The leading comma follows the host name schema joined in before it. The key is 43 base64url
// characters, which is 32 bytes without padding. The short ID is up to eight hex pairs, so ab12
// passes and abc fails. The required list does not name alpn and spiderX, so a block may leave
// them out.
constexpr std::string_view kRealityTail = R"schema(,
      "publicKey": {"type": "string", "pattern": "^[A-Za-z0-9_-]{43}$"},
      "shortId": {"type": "string", "pattern": "^(?:[0-9a-fA-F]{2}){0,8}$"},
      "fingerprint": {"type": "string", "enum": ["360", "chrome", "firefox", "safari", "ios", "android", "edge", "qq", "random", "randomized"]},
      "alpn": {
        "type": "array",
        "minItems": 1,
        "maxItems": 8,
        "items": {"type": "string", "enum": ["h2", "http/1.1"]}
      },
      "spiderX": {"type": "string", "maxLength": 128, "pattern": "^/[A-Za-z0-9@._~!$&'()*+,;=:%/-]*$"}
    }
  })schema";
// Joined once here, so that the streams of both contracts carry the same text.
constexpr std::string_view kRealitySettings =
    JoinedSchemaText<kRealityHead, kHostNameSchema, kRealityTail>::kText;

// The proxy outbound's head and its one VLESS server with one user; the
// contracts differ only in the flows the user may name.
constexpr std::string_view kProxyOutboundHead = R"schema(
  {
    "type": "object",
    "additionalProperties": false,
    "required": ["tag", "protocol", "settings", "streamSettings"],
    "properties": {
      "tag": {"type": "string", "const": "proxy"},
      "protocol": {"type": "string", "const": "vless"},
      "settings": {
        "type": "object",
        "additionalProperties": false,
        "required": ["vnext"],
        "properties": {
          "vnext": {
            "type": "array",
            "minItems": 1,
            "maxItems": 1,
            "items": {
              "type": "object",
              "additionalProperties": false,
              "required": ["address", "port", "users"],
              "properties": {
                "address": )schema";
// Both vnext and users hold exactly one member, so a block describes one server and one account.
// The piece stops after the flow key because each contract puts a different schema there.
constexpr std::string_view kVlessUsersHead = R"schema(,
                "port": {"type": "integer", "minimum": 1, "maximum": 65535},
                "users": {
                  "type": "array",
                  "minItems": 1,
                  "maxItems": 1,
                  "items": {
                    "type": "object",
                    "additionalProperties": false,
                    "required": ["id", "encryption", "flow"],
                    "properties": {
                      "id": {"type": "string", "pattern": "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"},
                      "encryption": {"type": "string", "const": "none"},
                      "flow": )schema";
// Closes the user, the server and the settings, then opens streamSettings for one stream schema or
// a choice of them.
constexpr std::string_view kVlessUsersTail = R"schema(
                    }
                  }
                }
              }
            }
          }
        }
      },
      "streamSettings": )schema";
// Ends without a comma, since version 1 closes the list after this outbound and version 2 places
// another behind it.
constexpr std::string_view kProxyOutboundTail = R"schema(
    }
  })schema";

// One Reality stream: its network, the Reality block, and what that network
// adds after it.
constexpr std::string_view kComma = ",";
// The required list is left open so that a network can add its settings key, and the next piece
// supplies the closing bracket. For XHTTP the list becomes network, security, realitySettings,
// xhttpSettings.
constexpr std::string_view kRealityStreamRequired = R"schema(
  {
    "type": "object",
    "additionalProperties": false,
    "required": ["network", "security", "realitySettings")schema";
// Stops after the const key, so the network piece must bring its own quotes.
constexpr std::string_view kRealityStreamNetwork = R"schema(],
    "properties": {
      "network": {"type": "string", "const": )schema";
// The comma at the end belongs to the Reality block that follows.
constexpr std::string_view kRealityStreamSecurity = R"schema(},
      "security": {"type": "string", "const": "reality"},)schema";
// Holds nothing but closing braces, so extra members joined in before it must start with a comma
// and end without one.
constexpr std::string_view kRealityStreamTail = R"schema(
    }
  })schema";

// Version 1: a Reality stream over TCP, XHTTP or gRPC, and one outbound.
constexpr std::string_view kV1Head = R"schema(
{
  "type": "object",
  "additionalProperties": false,
  "required": ["contract", "required_features", "outbounds"],
  "properties": {
    "contract": {"type": "string", "const": "quellmark.xray-transport.go.v1"},
    "required_features": {
      "type": "array",
      "minItems": 2,
      "maxItems": 2,
      "items": {"type": "string", "enum": ["reality", "tcp-vision", "xhttp", "grpc"]}
    },
    "outbounds": {
      "type": "array",
      "minItems": 1,
      "maxItems": 1,
      "prefixItems": [)schema";
// Version 1 offers two flows, and the choice is independent of the network the stream uses.
constexpr std::string_view kV1Flow = R"schema({"type": "string", "enum": ["", "xtls-rprx-vision"]})schema";
// The stream template takes references to named constants, which a string literal cannot be. The
// plain TCP stream passes this one for both of its extra pieces.
constexpr std::string_view kNoMoreMembers = "";
constexpr std::string_view kTcp = R"schema("tcp")schema";
constexpr std::string_view kXhttp = R"schema("xhttp")schema";
// Continues the open required list, hence the comma in front. Without this entry a stream could
// name the network and omit its settings.
constexpr std::string_view kXhttpRequired = R"schema(, "xhttpSettings")schema";
// Mode and path are both required, and buildStreamSettings in the compiler likewise writes both,
// with a default for a blank mode.
constexpr std::string_view kXhttpSettings = R"schema(,
      "xhttpSettings": {
        "type": "object",
        "additionalProperties": false,
        "required": ["mode", "path"],
        "properties": {
          "mode": {"type": "string", "enum": ["packet-up", "stream-up", "stream-one"]},
          "path": {"type": "string", "maxLength": 256, "pattern": "^/[A-Za-z0-9@._~!$&'()*+,;=:%/-]*$"}
        }
      })schema";
constexpr std::string_view kGrpc = R"schema("grpc")schema";
constexpr std::string_view kGrpcRequired = R"schema(, "grpcSettings")schema";
// multiMode is optional but may hold just true, so single mode is expressed by leaving the key
// out. buildStreamSettings writes it the same way.
constexpr std::string_view kGrpcSettings = R"schema(,
      "grpcSettings": {
        "type": "object",
        "additionalProperties": false,
        "required": ["serviceName"],
        "properties": {
          "serviceName": {"type": "string", "minLength": 1, "maxLength": 128, "pattern": "^[A-Za-z0-9._-]+$"},
          "multiMode": {"type": "boolean", "const": true}
        }
      })schema";
// At most one branch can match, because each fixes a different network and additionalProperties
// refuses the settings of the others. A tcp stream with xhttpSettings fails in all three.
constexpr std::string_view kAnyOfHead = R"schema({"anyOf": [)schema";
constexpr std::string_view kAnyOfTail = "]}";
// prefixItems describes members by position, and items false refuses members beyond them. Both
// contracts end with this piece, version 1 after one position and version 2 after two.
constexpr std::string_view kOutboundsTail = R"schema(
      ],
      "items": false
    }
  }
})schema";

// Version 2: a Reality stream over TCP dialled through a fragmenting
// outbound, which is the second of two outbounds.
constexpr std::string_view kV2Head = R"schema(
{
  "type": "object",
  "additionalProperties": false,
  "required": ["contract", "required_features", "outbounds"],
  "properties": {
    "contract": {"type": "string", "const": "quellmark.xray-transport.go.v2"},
    "required_features": {
      "type": "array",
      "minItems": 3,
      "maxItems": 3,
      "items": {"type": "string", "enum": ["reality", "tcp-vision", "tls-fragment"]}
    },
    "outbounds": {
      "type": "array",
      "minItems": 2,
      "maxItems": 2,
      "prefixItems": [)schema";
// Version 2 fixes the flow rather than offering a choice.
constexpr std::string_view kV2Flow = R"schema({"type": "string", "const": "xtls-rprx-vision"})schema";
// Makes sockopt mandatory in version 2, so a stream that omits the link to the fragmenting
// outbound is refused.
constexpr std::string_view kSockoptRequired = R"schema(, "sockopt")schema";
// dialerProxy must equal the tag of the second outbound below. Changing one name without the other
// breaks the link.
constexpr std::string_view kSockopt = R"schema(,
      "sockopt": {
        "type": "object",
        "additionalProperties": false,
        "required": ["dialerProxy"],
        "properties": {
          "dialerProxy": {"type": "string", "const": "fragment-out"}
        }
      })schema";
// Length and interval are a number or a range without leading zeros. Length takes 100-200 but not
// 0, while interval takes 0 as well. The maxLength values bound the digits: 1000-2000 is exactly
// nine characters, and an interval of 100-200 exactly seven. The leading comma separates this
// outbound from the proxy.
constexpr std::string_view kFragmentOutbound = R"schema(,
  {
    "type": "object",
    "additionalProperties": false,
    "required": ["tag", "protocol", "settings"],
    "properties": {
      "tag": {"type": "string", "const": "fragment-out"},
      "protocol": {"type": "string", "const": "freedom"},
      "settings": {
        "type": "object",
        "additionalProperties": false,
        "required": ["fragment"],
        "properties": {
          "fragment": {
            "type": "object",
            "additionalProperties": false,
            "required": ["packets", "length", "interval"],
            "properties": {
              "packets": {"type": "string", "enum": ["tlshello", "1-3"]},
              "length": {"type": "string", "minLength": 1, "maxLength": 9, "pattern": "^[1-9][0-9]*(?:-[1-9][0-9]*)?$"},
              "interval": {"type": "string", "minLength": 1, "maxLength": 7, "pattern": "^(?:0|[1-9][0-9]*)(?:-(?:0|[1-9][0-9]*))?$"}
            }
          }
        }
      }
    }
  })schema";

// The contract constants differ, so a block can satisfy one of the two branches at most.
constexpr std::string_view kDocumentHead = R"schema(
{
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "anyOf": [)schema";
constexpr std::string_view kDocumentTail = R"schema(
  ]
}
)schema";

// clang-format on

template <const std::string_view& Network, const std::string_view& Required,
          const std::string_view& Members>
constexpr std::string_view kRealityStream =
    JoinedSchemaText<kRealityStreamRequired, Required, kRealityStreamNetwork, Network,
                     kRealityStreamSecurity, kRealitySettings, Members, kRealityStreamTail>::kText;

// The order is fixed, since each head piece ends where the next argument fits: first the address,
// then the flow, then the stream.
template <const std::string_view& Flow, const std::string_view& Stream>
constexpr std::string_view kProxyOutbound =
    JoinedSchemaText<kProxyOutboundHead, kHostNameSchema, kVlessUsersHead, Flow, kVlessUsersTail,
                     Stream, kProxyOutboundTail>::kText;

// The stream texts carry no separators of their own, so a comma is joined in between them.
constexpr std::string_view kV1Streams =
    JoinedSchemaText<kAnyOfHead, kRealityStream<kTcp, kNoMoreMembers, kNoMoreMembers>, kComma,
                     kRealityStream<kXhttp, kXhttpRequired, kXhttpSettings>, kComma,
                     kRealityStream<kGrpc, kGrpcRequired, kGrpcSettings>, kAnyOfTail>::kText;
// Version 2 has a single stream shape, so it goes into the outbound directly, without an anyOf
// around it.
constexpr std::string_view kV2Stream = kRealityStream<kTcp, kSockoptRequired, kSockopt>;

constexpr std::string_view kV1Contract =
    JoinedSchemaText<kV1Head, kProxyOutbound<kV1Flow, kV1Streams>, kOutboundsTail>::kText;
// The fragmenting outbound brings its own comma, so none is joined in here.
constexpr std::string_view kV2Contract =
    JoinedSchemaText<kV2Head, kProxyOutbound<kV2Flow, kV2Stream>, kFragmentOutbound,
                     kOutboundsTail>::kText;

}  // namespace

// The value is a compile-time constant, so other globals can read it during their own
// initialisation, whatever the order.
const std::string_view kTransportContractSchemaText =
    JoinedSchemaText<kDocumentHead, kV1Contract, kComma, kV2Contract, kDocumentTail>::kText;

}  // namespace qm::compiler
