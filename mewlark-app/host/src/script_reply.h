#pragma once
// The answer to one page call, given through WebKit's reply object: the command sink answers from
// any thread, the reply goes out on the main thread, exactly once (a command that never answers
// still settles the page's promise, with an error).
//
// Never to a page whose window is gone. With WebKitGTK 2.50, when a page was closed while one of
// its modules waited at its top level for a reply, the reply (releasing it unanswered sends one
// too) can put the web process into a loop at full CPU, and every other window sharing that
// process stops answering, getting events and refusing navigation. Our pages await their commands
// inside functions today, which the engine survives; the host does not count on it. A window does
// close while its page waits (the user closes the settings window while one of its commands runs):
// such answers are kept back, unanswered, for as long as the application runs.

#include <memory>

#include <webkit2/webkit2.h>

#include "mewlark/host/command_sink.h"

namespace mewlark::host {

// `page_alive` expires when the web view of the page that asked is destroyed.
ResponderPtr script_reply_responder(WebKitScriptMessageReply* reply, JSCContext* js,
                                    std::weak_ptr<const void> page_alive);

}  // namespace mewlark::host
