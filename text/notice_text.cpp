/*
 * Translates operator notices by pattern pairs: the text is matched against the pattern in the
 * language the window does not use. The first pair that matches has its fields taken out and
 * placed into the other pattern. Markers {0} to {2} stand for fields that pass through unchanged,
 * and the two patterns of a pair may order them differently. Text that matches no pattern comes
 * back as it is. settingsReasonText applies the same translation to each piece of a "; "-joined
 * list.
 */
#include "text/notice_text.h"

#include "text/ui_text.h"

#include <array>
#include <optional>
#include <string_view>

namespace qv {

namespace {

struct Pair {
    const char* chinese;
    const char* english;
};

// "{0}", "{1}", "{2}" stand for the text kept as it is (a path, a key, a
// number); a pattern may place them in another order than its pair. A more
// specific pattern comes before a general one that would also match.
constexpr Pair kPairs[] = {
    // Image files.
    {"文件大小超出范围(需小于2GB),路径为:[{0}]", "File too large (it must be under 2 GB): [{0}]"},
    {"step4 准备data 打开{0}文件失败", "step4 preparing data: cannot open {0}"},
    {"step4 准备data 读取{0}文件数据不足", "step4 preparing data: {0} is shorter than expected"},
    {"检查sign文件时::打开sign文件失败!\n请关闭其他打开sign文件的程序后再操作",
     "Checking the signed file: it cannot be opened.\nClose any program that has it open, then try again."},
    {"检查sign文件时::sign文件格式有误{0}!\n请确认升级文件无误后后再操作",
     "Checking the signed file: format error {0}.\nMake sure the update file is right, then try again."},
    {"检查sign文件时::sign文件短于其应用数据长度,路径为:[{0}]",
     "Checking the signed file: it is shorter than its application data: [{0}]"},
    {"hex文件格式错误!", "hex file format error !"},
    {"打开hex文件失败!", "Failed to open hex file !"},
    {"创建bin文件失败!", "Failed to create bin file !"},
    {"写入bin文件失败!", "Failed to write bin file !"},
    {"打开选择的bin文件失败!", "Failed to open the selected bin file !"},
    {"写入文件失败,路径为:[{0}]", "Cannot write the file: [{0}]"},
    {"打开文件失败,路径为:[{0}]", "Cannot open the file: [{0}]"},
    {"文件格式异常,路径为:[{0}]", "File format error: [{0}]"},
    // Extra download files named in the configuration file.
    {"配置文件中:{0}格式错误:转换[{1}]会覆盖[{2}]",
     "In the configuration file: {0} is malformed: converting [{1}] would overwrite [{2}]"},
    {"配置文件中:{0}格式错误", "In the configuration file: {0} is malformed"},
    {"配置文件中:{0}的只擦标识符取值错误", "In the configuration file: the erase-only flag of {0} is wrong"},
    {"配置文件中:{0}的加密标识符取值错误", "In the configuration file: the encryption flag of {0} is wrong"},
    {"配置文件中:{0}的起始地址取值错误", "In the configuration file: the start address of {0} is wrong"},
    {"配置文件中:{0}填写错误[只擦标识符为1时长度不能为0]",
     "In the configuration file: {0} is filled in wrongly [the length cannot be 0 when the erase-only flag is 1]"},
    {"配置文件中:{0}文件类型错误", "In the configuration file: the file type of {0} is wrong"},
    {"配置文件中:起始地址取值错误", "In the configuration file: The starting address of  is wrong "},
    {"配置文件中:填写错误[只擦标识符为1时长度不能为0]",
     "In the configuration file:  is incorrectly filled in [the length cannot be 0 only when the identifier is 1] "},
    {"配置文件中:填写错误[只擦标识符为0时文件路径不能为空]",
     "In the configuration file:  is incorrectly filled in [only the file path cannot be empty when the identifier "
     "is 0]"},
    {"配置文件中:文件类型错误", "In the configuration file:  file type error "},
    {"[{0}]文件不存在!", "[{0}] does not exist!"},
    {"step6 打开{0}文件失败", "step6: cannot open {0}"},
    {"step6 读取{0}文件数据不足", "step6: {0} is shorter than expected"},
    {"仅擦除标识:[{0}]异常", "Erase-only flag [{0}] is wrong"},
    {"加密标识:[{0}]异常", "Encryption flag [{0}] is wrong"},
    // The station's record labels.
    {"recordLabels: [{0}] 不是 key=value 形式的标签", "recordLabels: [{0}] is no key=value label"},
    // The settings file.
    {"{1} 中 {0} 的值超过 {2} 字节", "the value of {0} in {1} is longer than {2} bytes"},
    {"{0} 的值超过 {1} 字节", "the value of {0} is longer than {1} bytes"},
    {"{0} 的值含有换行符", "the value of {0} holds a line break"},
    {"{0} 的值首尾有空白或带引号, 无法原样读回",
     "the value of {0} would not read back as written (blanks at its ends or quotes around it)"},
    {"无法读取 {0}", "cannot read {0}"},
    {"无法写入 {0}", "cannot write {0}"},
    {"无法创建 {0}", "cannot create {0}"},
    {"未知异常", "Unknown exception"},
};

// Only {0}, {1} and {2} are fields; a "{3}" in a pattern is plain text.
constexpr std::size_t kMostFields = 3;
using Fields = std::array<std::string_view, kMostFields>;

// The field a pattern names at `at` ("{n}"), or none.
std::optional<std::size_t> fieldAt(std::string_view pattern, std::size_t at) {
    // All three characters must lie inside the pattern before they are read, and the digit must be
    // below '0' + kMostFields.
    if (at + 3 <= pattern.size() && pattern[at] == '{' && pattern[at + 2] == '}' && pattern[at + 1] >= '0' &&
        pattern[at + 1] < static_cast<char>('0' + kMostFields)) {
        return static_cast<std::size_t>(pattern[at + 1] - '0');
    }
    return std::nullopt;
}

// The fields of `text` when it has the shape of `pattern`. A field runs to
// the next literal part's first occurrence, the last one to the text's end
// less the pattern's closing literal.
std::optional<Fields> match(std::string_view pattern, std::string_view text) {
    // A field the pattern never names stays an empty view, so fill writes nothing for it.
    Fields fields;
    std::size_t p = 0;
    std::size_t t = 0;
    while (p < pattern.size()) {
        const auto field = fieldAt(pattern, p);
        if (!field) {
            // Outside fields, pattern and text must agree byte for byte; UTF-8 text is compared as
            // bytes.
            if (t >= text.size() || text[t] != pattern[p]) return std::nullopt;
            ++p;
            ++t;
            continue;
        }
        p += 3;
        // The literal runs from after this field to the next field or to the pattern's end. It may
        // be empty when two fields are adjacent.
        auto literalEnd = p;
        while (literalEnd < pattern.size() && !fieldAt(pattern, literalEnd)) ++literalEnd;
        const std::string_view literal = pattern.substr(p, literalEnd - p);
        std::size_t end;
        if (literalEnd == pattern.size()) {
            // For the last field, the closing literal must end the text, and the text must be long
            // enough that the field cannot overlap what was already matched. Example:
            // "[{0}]文件不存在!" against "[a.bin]文件不存在!" matches "[", then takes the field up to the
            // end less "]文件不存在!", giving "a.bin".
            if (text.size() < t + literal.size() || !text.ends_with(literal)) return std::nullopt;
            end = text.size() - literal.size();
        } else {
            // A middle field takes the shortest run, up to the first occurrence of the next
            // literal from t. A field value that contains that literal is therefore cut short, and
            // the later literals then usually fail to match.
            end = text.find(literal, t);
            if (end == std::string_view::npos) return std::nullopt;
        }
        fields[*field] = text.substr(t, end - t);
        // t stops at the literal's start; the loop then matches the literal byte by byte.
        t = end;
    }
    // Text left over after the whole pattern means no match.
    if (t != text.size()) return std::nullopt;
    return fields;
}

// Copies literals and inserts each named field wherever this pattern places it. For example, "{1}
// 中 {0}" fills from the same fields as "{0} in {1}".
std::string fill(std::string_view pattern, const Fields& fields) {
    std::string text;
    for (std::size_t p = 0; p < pattern.size();) {
        if (const auto field = fieldAt(pattern, p)) {
            text += fields[*field];
            p += 3;
        } else {
            text += pattern[p++];
        }
    }
    return text;
}

}  // namespace

// The direction follows useChinese: in Chinese the English pattern is matched and the Chinese one
// filled, and the reverse otherwise. The first matching pair wins, so kPairs order decides.
std::string operatorNoticeText(const std::string& text) {
    for (const Pair& pair : kPairs) {
        const char* from = useChinese ? pair.english : pair.chinese;
        const char* to = useChinese ? pair.chinese : pair.english;
        if (const auto fields = match(from, text)) {
            return fill(to, *fields);
        }
    }
    return text;
}

// Each piece between "; " is translated on its own, then the pieces are joined again with "; ".
// For example, "a; b" becomes notice(a) + "; " + notice(b). An empty reason gives one empty piece,
// which matches no pattern.
std::string settingsReasonText(const std::string& reason) {
    std::string text;
    std::string_view rest = reason;
    while (true) {
        const auto next = rest.find("; ");
        text += operatorNoticeText(std::string(rest.substr(0, next)));
        // On the last piece find gives npos, and substr(0, npos) has already taken the rest whole.
        if (next == std::string_view::npos) break;
        text += "; ";
        rest.remove_prefix(next + 2);
    }
    return text;
}

}  // namespace qv
