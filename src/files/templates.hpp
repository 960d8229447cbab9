#pragma once

#include "base/error.hpp"
#include "files/template.hpp"

namespace quarvel {

// The eleven templates of the generated instance files, one member per
// template name ("hysteria-l3" is hysteria_l3, and so on). Built once and
// read-only afterwards.
struct TemplateSet {
  Template hysteria;          // Hysteria client, UDP port forward (YAML)
  Template hysteria_l3;       // Hysteria client with a TUN interface (YAML)
  Template xray;              // Xray VLESS over xhttp (JSON)
  Template xray_vless_h3;     // the same over HTTP/3 (JSON)
  Template xray_trojan;       // Xray Trojan (JSON)
  Template sing_box_l3;       // sing-box TUN uplink (JSON)
  Template sing_box_tuic_pf;  // sing-box TUIC UDP port forward (JSON)
  Template stunnel;           // stunnel client
  Template ssh_script;        // bash script keeping an SSH forward open
  Template unit;              // systemd unit of a port forward
  Template unit_l3;           // systemd unit of a TUN uplink
};

// Builds the set on first use (thread-safe). The template texts are part of
// the program, so a template that does not parse is a build defect: the
// process logs the parser's message and exits with status 1. Call it once
// at start so that happens before anything is served.
const TemplateSet& templates();

// The two Xray renderers, chosen between by the "use_h3" setting.
[[nodiscard]] Result<std::string> render_xray(const FieldMap& fields);
[[nodiscard]] Result<std::string> render_xray_vless_h3(const FieldMap& fields);

}  // namespace quarvel
