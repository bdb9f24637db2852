/*
 * Runs md4c over the text and gathers its code blocks through callbacks that share one Collector,
 * passed as the user pointer. Entering a code block adds an entry, text callbacks fill the last
 * entry, and leaving the block stops the filling.
 */
#include "tui/markdown/code_blocks.h"

#include "tui/markdown/dialect.h"

namespace mrn::tui {

namespace {

struct Collector {
    std::vector<CodeBlock> blocks;
    // A flag is enough because code blocks do not nest. It also keeps out inline code, whose text
    // arrives outside any code block.
    bool in_code = false;
};

int enter_block(MD_BLOCKTYPE type, void* detail, void* user) {
    auto& c = *static_cast<Collector*>(user);
    if (type == MD_BLOCK_CODE) {
        c.in_code = true;
        c.blocks.emplace_back();
        const auto* code = static_cast<const MD_BLOCK_CODE_DETAIL*>(detail);
        if (code && code->lang.text && code->lang.size > 0) {
            c.blocks.back().language.assign(code->lang.text, code->lang.size);
        }
    }
    // Zero lets the parse go on; any other value would abort it.
    return 0;
}

int leave_block(MD_BLOCKTYPE type, void*, void* user) {
    if (type == MD_BLOCK_CODE) {
        static_cast<Collector*>(user)->in_code = false;
    }
    return 0;
}

// md4c calls the span callbacks without a null check, so they must be set.
int no_span(MD_SPANTYPE, void*, void*) { return 0; }

int text(MD_TEXTTYPE type, const MD_CHAR* data, MD_SIZE size, void* user) {
    auto& c = *static_cast<Collector*>(user);
    if (!c.in_code) {
        return 0;
    }
    if (type == MD_TEXT_NULLCHAR) {
        // U+FFFD in UTF-8, which Markdown puts in place of a NUL.
        c.blocks.back().text += "\xEF\xBF\xBD";
    } else {
        // One block's text comes in several pieces, hence the append.
        c.blocks.back().text.append(data, size);
    }
    return 0;
}

}  // namespace

std::vector<std::string> code_blocks(std::string_view markdown) {
    std::vector<std::string> out;
    for (auto& block : code_blocks_with_language(markdown)) {
        out.push_back(std::move(block.text));
    }
    return out;
}

std::vector<CodeBlock> code_blocks_with_language(std::string_view markdown) {
    MD_PARSER parser{};
    parser.abi_version = 0;
    parser.flags = MARKDOWN_DIALECT;
    parser.enter_block = enter_block;
    parser.leave_block = leave_block;
    parser.enter_span = no_span;
    parser.leave_span = no_span;
    parser.text = text;
    Collector collector;
    md_parse(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, &collector);
    return collector.blocks;
}

}  // namespace mrn::tui
