/*
 * Puts the settings layer's English failure reasons into Chinese when the window uses Chinese, one
 * reason at a time. settingsReasonText splits the text at "; ", passes each piece to oneReason and
 * joins the results with the same separator. oneReason first tries the over-long value form, then
 * the head/tail patterns, and keeps any other reason in English.
 */
#include "app/settings_reason.h"

#include "text/ui_text.h"

#include <string_view>

namespace qv {

namespace {

struct Pattern {
    std::string_view head;  // the text before the key or path
    std::string_view tail;  // the text after it; empty: the rest is kept
    const char* chineseHead;
    const char* chineseTail;
};

// "<head><name><tail>" becomes "<chineseHead><name><chineseTail>".
constexpr Pattern kPatterns[] = {
    {"the value of ", " holds a line break", "", " 的值含有换行符"},
    {"the value of ", " would not read back as written (blanks at its ends or quotes around it)", "",
     " 的值首尾有空白或带引号, 无法原样读回"},
    {"cannot read ", "", "无法读取 ", ""},
    {"cannot write ", "", "无法写入 ", ""},
    {"cannot create ", "", "无法创建 ", ""},
};

std::string oneReason(std::string_view reason) {
    // "the value of K[ in P] is longer than N bytes"
    constexpr std::string_view kValueOf = "the value of ";
    constexpr std::string_view kLonger = " is longer than ";
    // For example, "the value of port in a.ini is longer than 64 bytes" gives name "port in a.ini"
    // and bytes "64" (6 is the length of " bytes"), and comes out as "a.ini 中 port 的值超过 64 字节".
    if (reason.starts_with(kValueOf) && reason.ends_with(" bytes")) {
        const auto longer = reason.find(kLonger);
        if (longer != std::string_view::npos) {
            const std::string_view name = reason.substr(kValueOf.size(), longer - kValueOf.size());
            const std::string_view bytes =
                reason.substr(longer + kLonger.size(), reason.size() - longer - kLonger.size() - 6);
            const auto in = name.find(" in ");
            const std::string where =
                in == std::string_view::npos
                    ? std::string(name)
                    : std::string(name.substr(in + 4)) + " 中 " + std::string(name.substr(0, in));
            return where + " 的值超过 " + std::string(bytes) + " 字节";
        }
    }
    for (const Pattern& p : kPatterns) {
        // An empty tail matches any ending, so everything after the head becomes the name.
        if (!reason.starts_with(p.head) || !reason.ends_with(p.tail)) continue;
        const std::string_view name = reason.substr(p.head.size(), reason.size() - p.head.size() - p.tail.size());
        return p.chineseHead + std::string(name) + p.chineseTail;
    }
    return std::string(reason);
}

}  // namespace

std::string settingsReasonText(const std::string& reason) {
    if (!useChinese) {
        return reason;
    }
    std::string text;
    std::string_view rest = reason;
    while (true) {
        // On the last piece find gives npos and substr takes all of the rest. An empty reason
        // yields one empty piece and so an empty text.
        const auto next = rest.find("; ");
        text += oneReason(rest.substr(0, next));
        if (next == std::string_view::npos) break;
        text += "; ";
        rest.remove_prefix(next + 2);
    }
    return text;
}

}  // namespace qv
