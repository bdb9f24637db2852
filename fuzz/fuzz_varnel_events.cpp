// SPDX-License-Identifier: Apache-2.0
// Lines of the agent framework's event stream, read as the chat client reads
// them: VarnelStreamEvent::from_line, then every accessor the client uses and
// the stream processor's status texts. A malformed event may only end in
// VarnelStreamFormatError; the progress table must forget a step once its
// final status (with its step id) has been shown.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "backend/varnel/mcp_helpers.h"
#include "backend/varnel/stream.h"
#include "backend/varnel/wire/exceptions.h"
#include "core/text.h"
#include "support/fuzz_env.h"

namespace {

using mrn::backend::varnel::MCPEventTypes;
using mrn::backend::varnel::VarnelStreamEvent;
using mrn::backend::varnel::VarnelStreamFormatError;
using mrn::backend::varnel::VarnelStreamProcessor;

// One line; false when the stream would end here.
bool feed_line(VarnelStreamProcessor& processor, std::string_view line) {
    const std::string_view trimmed = mrn::core::strip_white_space(line);
    if (trimmed.empty()) {
        return true;
    }
    std::optional<VarnelStreamEvent> event = VarnelStreamEvent::from_line(trimmed);
    if (!event) {
        return true;
    }
    (void)event->get_task_id();
    (void)event->get_conversation_id();
    (void)event->is_flow_event();
    auto [stop, message] = processor.handle_special_events(*event);
    if (stop) {
        return false;
    }
    if (std::optional<std::string> status = processor.format_mcp_status(*event)) {
        (void)mrn::backend::varnel::extract_mcp_tag(*status);
        const std::string step = event->get_step_name();
        if (MCPEventTypes::is_final_state_event(event->event_type) && !event->get_step_id().empty() &&
            processor.current_tool_progress().contains(step)) {
            std::fprintf(stderr, "step \"%s\" still tracked after its final status\n", step.c_str());
            std::abort();
        }
    }
    if (!event->is_mcp_step_event()) {
        if (std::optional<std::string> text = event->get_text_content(); text && !text->empty()) {
            processor.log_text_content(*text);
            (void)mrn::backend::varnel::extract_mcp_tag(*text);
            (void)mrn::backend::varnel::is_final_mcp_message(*text);
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    mrn::fuzz::private_home();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    VarnelStreamProcessor processor;
    try {
        size_t start = 0;
        while (start <= input.size()) {
            size_t end = input.find('\n', start);
            if (end == std::string_view::npos) {
                end = input.size();
            }
            if (!feed_line(processor, input.substr(start, end - start))) {
                break;
            }
            start = end + 1;
        }
    } catch (const VarnelStreamFormatError&) {
        // The client reports this as a data failure and stops reading.
    }
    processor.reset_status_tracking();
    return 0;
}
