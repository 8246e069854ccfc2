#pragma once
// The answer to one page call, given through WebKit's reply object: the command sink answers from
// any thread, the reply goes out on the main thread, exactly once (a command that never answers
// still settles the page's promise, with an error).

#include <webkit2/webkit2.h>

#include "mewlark/host/command_sink.h"

namespace mewlark::host {

ResponderPtr script_reply_responder(WebKitScriptMessageReply* reply, JSCContext* js);

}  // namespace mewlark::host
