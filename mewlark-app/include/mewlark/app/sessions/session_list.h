#pragma once
// The session store's order, its JSON form for the page, the "mewlark:sessions" event and the
// list and archive commands.

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/app/app_state.h"
#include "mewlark/app/commands/command_protocol.h"
#include "mewlark/app/event_emitter.h"
#include "mewlark/app/session.h"

namespace mewlark {

// The next number of the one process-wide sequence of counted session changes (hook path,
// scanners, commands); the first is 1 and none is handed out twice.
uint64_t next_event_seq();

Session clone_session(const Session& record);
// A copy of every record, in the map's iteration order. The caller holds the map's lock.
std::vector<Session> sessions_snapshot(const SessionMap& sessions);
// Display order: status rank (active, then everything else, then archived), latest event first,
// greater sequence first, then agent and id by bytes.
std::strong_ordering session_order(const Session& a, const Session& b);
void sort_sessions(std::vector<Session>& list);

// One record as the page's JSON object: keys in their fixed order, absent values left out.
void append_session_json(std::string& out, const Session& record);
// The compact JSON array of the records.
std::string serialize_sessions(const std::vector<Session>& list);

// The session list as a state feed of the store: the whole list is the sorted JSON array (what
// list_sessions returns); the changes since a version are
// {"changed":[records],"removed":[ids],"positions":[places]}: the changed records in the order of
// their places in the whole list, each with its place, so the page, which keeps no order of its
// own, puts them into its list where the whole list has them. A refresh holds the store's lock only to
// copy it; `comparing`, when given, runs after that copy and before the comparison with what was
// sent (tests hold a refresh there).
std::shared_ptr<StateFeed> make_session_list_feed(std::shared_ptr<Locked<SessionMap>> store,
                                                  std::function<void()> comparing = {});
// The store's one feed, shared by every call while an emitter keeps it.
std::shared_ptr<StateFeed> session_list_feed(const std::shared_ptr<Locked<SessionMap>>& store);

// Sends the list as the emitter's state event through the store's feed: the store is read when the
// emitter sends (at once, or once for a burst); the sessions lock is held only to copy the records,
// which are compared and serialised without it. Must not be called while holding AppState::sessions.
void emit_sessions_update(EventEmitter& emitter, AppState& state);
// The list_sessions command: the sorted list as a JSON array.
std::string list_sessions(AppState& state);
// The archive_session command. Error: "session {id} not found".
std::expected<void, std::string> archive_session(AppState& state, EventEmitter& emitter,
                                                 std::string_view session_id);

}  // namespace mewlark
