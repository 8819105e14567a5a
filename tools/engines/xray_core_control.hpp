// The xray.exe stand-in's core-control channel and counters.
//
// Core side: the control inbound is an HTTP proxy on 127.0.0.1 with exactly
// one account. A CONNECT with that account's Basic credentials is accepted
// only when the document's first routing rule hands the inbound to the API
// block's tag; the tunnel then carries one request line and one reply line
// (JSON) of the management protocol below. The core keeps its outbounds and
// routing, which "ado", "adrules" and "rmo" change (refusing unknown tags
// and bad files), and the counters that "statsquery" answers from:
//   outbound>>>T>>>traffic>>>uplink|downlink   bytes relayed by the SOCKS
//                                              inlet while T was the proxy
//                                              outbound, plus the trickle
//   quellmark>>>awg|wireguard>>>T>>>ID>>>...   the six counters of the
//                                              simulated device of an
//                                              amneziawg/wireguard outbound
// Zero values are left out and numbers are written as strings, as the real
// client's JSON output does.
//
// "$QUELLMARK_SIM_DIR/xray/control.json", read afresh for every command:
//   {"api_fail": ["ado"]}        the named commands fail
//   {"api_hang": ["adrules"]}    the named commands never answer
//   {"stats_trickle": 1500}      every statsquery first adds that many bytes
//                                downstream (and a tenth upstream)
//   {"withhold_handshake": true} the device reports no handshake
// Every command the core receives is appended to "xray/api.log" as one JSON
// line: {"cmd", "args", "proxy_env" (the names of the client's proxy-like
// variables), "ok"}.
//
// Client side: "xray.exe api <cmd> --timeout=N --server=ADDR [args]" reaches
// the core only through the proxy named by HTTPS_PROXY (http, 127.0.0.1);
// the server address is never dialled. It exits 0 on success (printing a
// command's output) and 1 on failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::standin::xray {

struct ControlInbound {
  std::uint16_t port = 0;
  std::string user;
  std::string pass;
  // The document routes the inbound to its API block.
  bool routedToAPI = false;
};

// Takes the document's outbounds and routing as the running core's state
// and notes the core's start; the device id is made here.
void initCore(const nlohmann::json& doc);
// Serves the control inbound on a socket listening on its port (made before
// the core announces itself, so the port answers from then on), on a thread
// of its own.
void serveControl(int listener, const ControlInbound& inbound);
// Counts bytes the SOCKS inlet relayed, for the current proxy outbound.
void countRelayed(std::uint64_t up, std::uint64_t down);

// Runs the management client; returns the exit code.
int runAPIClient(const std::vector<std::string>& args);

// The simulation's "xray/control.json", read afresh: an empty object when
// there is none or it is not an object.
nlohmann::json readControl();

}  // namespace qm::standin::xray
