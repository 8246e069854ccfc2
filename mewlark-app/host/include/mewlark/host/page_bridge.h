#pragma once
// The page's side of the host bridge: the script installed before the page's own scripts
// (window.__MEWLARK_BRIDGE__, with invoke and listen and what the page is told about its window),
// the script that delivers an event to the page's listeners, and the names of the reserved
// messages the host answers itself instead of handing them to the command sink.

#include <cstdint>
#include <string>
#include <string_view>

#include "mewlark/app/commands/command_protocol.h"
#include "mewlark/base/json.h"
#include "mewlark/host/window_setup.h"

namespace mewlark::host {

// The script installed before the page's own scripts: window.__MEWLARK_BRIDGE__, carrying the
// window's facts for the page (page_facts) as its data members.
std::string bridge_script(const WindowSpec& spec);
// What the page's bridge says about its window, as the bridge's members ({"hostDrawsSprites": ...}).
Json page_facts(const WindowSpec& spec);

// The reserved message host_messages::kDragRegionPressed (command_protocol.h) says that the left
// press just made lies on one of the page's drag regions (its style decides); the host then moves
// the window as the pointer moves on with the button held (DragGesture).

// The reserved message by which the bridge tells the host that the page listens to an event.
inline constexpr std::string_view kListenMessage = "__mewlark_listen";
// The script that delivers one event to the page's listeners.
std::string event_dispatch_script(std::string_view event, std::string_view payload_json);
// The script that asks the page for heartbeat `number` (the bridge answers with the number).
std::string beat_script(uint64_t number);

}  // namespace mewlark::host
