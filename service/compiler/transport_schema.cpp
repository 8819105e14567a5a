// The embedded contract schema of signed transport blocks. It keeps to the
// JSON Schema subset that matchesTransportSchema implements: every object has
// additionalProperties false, and there are no references, so the two
// contracts spell out each shape in full.
#include <string_view>

namespace qm::compiler {

extern const std::string_view kTransportContractSchemaText;

// clang-format off
const std::string_view kTransportContractSchemaText = R"schema(
{
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "anyOf": [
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
          "prefixItems": [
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
                          "address": {"type": "string", "minLength": 1, "maxLength": 253, "pattern": "^[^\\x00-\\x20\\x7F]+$"},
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
                                "flow": {"type": "string", "enum": ["", "xtls-rprx-vision"]}
                              }
                            }
                          }
                        }
                      }
                    }
                  }
                },
                "streamSettings": {
                  "anyOf": [
                    {
                      "type": "object",
                      "additionalProperties": false,
                      "required": ["network", "security", "realitySettings"],
                      "properties": {
                        "network": {"type": "string", "const": "tcp"},
                        "security": {"type": "string", "const": "reality"},
                        "realitySettings": {
                          "type": "object",
                          "additionalProperties": false,
                          "required": ["serverName", "publicKey", "shortId", "fingerprint"],
                          "properties": {
                            "serverName": {"type": "string", "minLength": 1, "maxLength": 253, "pattern": "^[^\\x00-\\x20\\x7F]+$"},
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
                        }
                      }
                    },
                    {
                      "type": "object",
                      "additionalProperties": false,
                      "required": ["network", "security", "realitySettings", "xhttpSettings"],
                      "properties": {
                        "network": {"type": "string", "const": "xhttp"},
                        "security": {"type": "string", "const": "reality"},
                        "realitySettings": {
                          "type": "object",
                          "additionalProperties": false,
                          "required": ["serverName", "publicKey", "shortId", "fingerprint"],
                          "properties": {
                            "serverName": {"type": "string", "minLength": 1, "maxLength": 253, "pattern": "^[^\\x00-\\x20\\x7F]+$"},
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
                        },
                        "xhttpSettings": {
                          "type": "object",
                          "additionalProperties": false,
                          "required": ["mode", "path"],
                          "properties": {
                            "mode": {"type": "string", "enum": ["packet-up", "stream-up", "stream-one"]},
                            "path": {"type": "string", "maxLength": 256, "pattern": "^/[A-Za-z0-9@._~!$&'()*+,;=:%/-]*$"}
                          }
                        }
                      }
                    },
                    {
                      "type": "object",
                      "additionalProperties": false,
                      "required": ["network", "security", "realitySettings", "grpcSettings"],
                      "properties": {
                        "network": {"type": "string", "const": "grpc"},
                        "security": {"type": "string", "const": "reality"},
                        "realitySettings": {
                          "type": "object",
                          "additionalProperties": false,
                          "required": ["serverName", "publicKey", "shortId", "fingerprint"],
                          "properties": {
                            "serverName": {"type": "string", "minLength": 1, "maxLength": 253, "pattern": "^[^\\x00-\\x20\\x7F]+$"},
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
                        },
                        "grpcSettings": {
                          "type": "object",
                          "additionalProperties": false,
                          "required": ["serviceName"],
                          "properties": {
                            "serviceName": {"type": "string", "minLength": 1, "maxLength": 128, "pattern": "^[A-Za-z0-9._-]+$"},
                            "multiMode": {"type": "boolean", "const": true}
                          }
                        }
                      }
                    }
                  ]
                }
              }
            }
          ],
          "items": false
        }
      }
    },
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
          "prefixItems": [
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
                          "address": {"type": "string", "minLength": 1, "maxLength": 253, "pattern": "^[^\\x00-\\x20\\x7F]+$"},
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
                                "flow": {"type": "string", "const": "xtls-rprx-vision"}
                              }
                            }
                          }
                        }
                      }
                    }
                  }
                },
                "streamSettings": {
                  "type": "object",
                  "additionalProperties": false,
                  "required": ["network", "security", "realitySettings", "sockopt"],
                  "properties": {
                    "network": {"type": "string", "const": "tcp"},
                    "security": {"type": "string", "const": "reality"},
                    "realitySettings": {
                      "type": "object",
                      "additionalProperties": false,
                      "required": ["serverName", "publicKey", "shortId", "fingerprint"],
                      "properties": {
                        "serverName": {"type": "string", "minLength": 1, "maxLength": 253, "pattern": "^[^\\x00-\\x20\\x7F]+$"},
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
                    },
                    "sockopt": {
                      "type": "object",
                      "additionalProperties": false,
                      "required": ["dialerProxy"],
                      "properties": {
                        "dialerProxy": {"type": "string", "const": "fragment-out"}
                      }
                    }
                  }
                }
              }
            },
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
            }
          ],
          "items": false
        }
      }
    }
  ]
}
)schema";
// clang-format on

}  // namespace qm::compiler
