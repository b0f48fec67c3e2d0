#include "doc_quotes.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <sstream>
#include <string_view>
#include <utility>

namespace {

// How every line of the tool begins, as the docs show it.
constexpr std::string_view kLineStart = "kivgen: ";

bool starts_with(const std::string& text, std::string_view start)
{
    return text.compare(0, start.size(), start) == 0;
}

bool contains(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

std::string trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

// Lines of prose joined into one text with a space where each line ended,
// so that a quote wrapped across lines reads as written; each character
// keeps the number of its line.
class Paragraph {
public:
    void add(const std::string& line, int number)
    {
        if (!text_.empty()) {
            append(" ", lines_.back());
        }
        append(trimmed(line), number);
    }
    [[nodiscard]] const std::string& text() const { return text_; }
    [[nodiscard]] int line_at(std::size_t position) const { return lines_.at(position); }
    void clear()
    {
        text_.clear();
        lines_.clear();
    }

private:
    void append(const std::string& part, int number)
    {
        text_ += part;
        lines_.insert(lines_.end(), part.size(), number);
    }
    std::string text_;
    std::vector<int> lines_;
};

// The quotes of a paragraph of Markdown prose: its code spans that hold a
// line of the tool, and the texts between its quotation marks, outside code
// spans.
void read_prose(const Paragraph& paragraph, DocQuotes& found)
{
    const std::string& text = paragraph.text();
    std::size_t open = std::string::npos;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '`') {
            const std::size_t end = text.find('`', at + 1);
            if (end == std::string::npos) {
                found.faults.push_back("line " + std::to_string(paragraph.line_at(at)) +
                                       ": a code span left open");
                return;
            }
            const std::string code = text.substr(at + 1, end - at - 1);
            if (open == std::string::npos && starts_with(code, kLineStart)) {
                found.quotes.push_back({code, paragraph.line_at(at)});
            }
            at = end;
        } else if (text[at] == '"' && open == std::string::npos) {
            open = at;
        } else if (text[at] == '"') {
            found.quotes.push_back({text.substr(open + 1, at - open - 1), paragraph.line_at(open)});
            open = std::string::npos;
        }
    }
    if (open != std::string::npos) {
        found.faults.push_back("line " + std::to_string(paragraph.line_at(open)) +
                               ": a quotation mark left open");
    }
}

void read_code_line(const std::string& line, int number, DocQuotes& found)
{
    const std::string code = trimmed(line);
    if (starts_with(code, kLineStart)) {
        found.quotes.push_back({code, number});
    }
}

// A roff text with its escapes for characters resolved and its font changes
// dropped.
std::string roff_plain(const std::string& text)
{
    std::string plain;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\\' || at + 1 == text.size()) {
            plain += text[at];
            continue;
        }
        const char escape = text[++at];
        if (escape == 'f') {
            // \fB, \f(BI or \f[BI]
            if (at + 1 < text.size() && text[at + 1] == '(') {
                at += 3;
            } else if (at + 1 < text.size() && text[at + 1] == '[') {
                at = std::min(text.find(']', at), text.size() - 1);
            } else {
                at += 1;
            }
        } else if (escape == '(' && at + 2 < text.size()) {
            const std::string name = text.substr(at + 1, 2);
            at += 2;
            if (name == "aq") {
                plain += '\'';
            } else if (name == "ha") {
                plain += '^';
            } else if (name == "dq") {
                plain += '"';
            } else {
                plain += "\\(" + name;
            }
        } else if (escape == '-' || escape == ' ' || escape == '.') {
            plain += escape;
        } else if (escape == 'e') {
            plain += '\\';
        } else if (escape != '&') {
            plain += '\\';
            plain += escape;
        }
    }
    return plain;
}

// The quotes of a paragraph of roff text: between \(lq and \(rq.
void read_roff_prose(const Paragraph& paragraph, DocQuotes& found)
{
    const std::string& text = paragraph.text();
    const std::string open_mark = "\\(lq";
    const std::string close_mark = "\\(rq";
    std::size_t open = std::string::npos;
    for (std::size_t at = text.find('\\'); at != std::string::npos; at = text.find('\\', at + 1)) {
        if (text.compare(at, open_mark.size(), open_mark) == 0 && open == std::string::npos) {
            open = at;
        } else if (text.compare(at, open_mark.size(), open_mark) == 0 ||
                   (text.compare(at, close_mark.size(), close_mark) == 0 &&
                    open == std::string::npos)) {
            found.faults.push_back("line " + std::to_string(paragraph.line_at(at)) +
                                   ": quotation marks that do not pair");
            return;
        } else if (text.compare(at, close_mark.size(), close_mark) == 0) {
            const std::size_t start = open + open_mark.size();
            found.quotes.push_back(
                {roff_plain(text.substr(start, at - start)), paragraph.line_at(open)});
            open = std::string::npos;
        } else {
            ++at;  // past the escaped character, which may be a backslash
        }
    }
    if (open != std::string::npos) {
        found.faults.push_back("line " + std::to_string(paragraph.line_at(open)) +
                               ": a quotation mark left open before a request or the end");
    }
}

// The argument of a one-line request such as `.B words`, its quotes gone.
std::string request_argument(const std::string& line)
{
    const std::size_t space = line.find(' ');
    std::string argument = space == std::string::npos ? "" : trimmed(line.substr(space + 1));
    if (argument.size() >= 2 && argument.front() == '"' && argument.back() == '"') {
        argument = argument.substr(1, argument.size() - 2);
    }
    return roff_plain(argument);
}

struct Literal {
    std::string text;
    bool follows_literal;  // the argument after another literal, as in f("a", "b")
};

// The string literals of C++ source, comments left out, with adjacent ones
// joined as the compiler joins them and their escapes resolved.
std::vector<Literal> string_literals(const std::string& source, std::vector<std::string>& faults)
{
    std::vector<Literal> literals;
    enum { kOther, kLiteral, kLiteralAndComma } after = kOther;
    for (std::size_t at = 0; at < source.size(); ++at) {
        const char c = source[at];
        if (c == '#' || source.compare(at, 2, "//") == 0) {
            // A preprocessor line (its names, as in #include "run.h", are no
            // text) or a comment.
            at = std::min(source.find('\n', at), source.size());
        } else if (source.compare(at, 2, "/*") == 0) {
            at = std::min(source.find("*/", at + 2), source.size()) + 1;
        } else if (c == '\'') {
            // A character literal, such as '"'.
            at = source.find('\'', at + (source.compare(at + 1, 1, "\\") == 0 ? 3 : 2));
            if (at == std::string::npos) {
                faults.emplace_back("a character literal left open");
                return literals;
            }
        } else if (c == '"') {
            std::string literal;
            for (++at; at < source.size() && source[at] != '"'; ++at) {
                if (source[at] != '\\' || at + 1 == source.size()) {
                    literal += source[at];
                    continue;
                }
                const char escape = source[++at];
                if (escape == 'n') {
                    literal += '\n';
                } else if (escape == 't') {
                    literal += '\t';
                } else {
                    literal += escape;
                }
            }
            if (at == source.size()) {
                faults.emplace_back("a string literal left open");
                return literals;
            }
            if (after == kLiteral) {
                literals.back().text += literal;
            } else {
                literals.push_back({literal, after == kLiteralAndComma});
            }
            after = kLiteral;
            continue;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            continue;
        } else if (c == ',' && after == kLiteral) {
            after = kLiteralAndComma;
            continue;
        }
        after = kOther;
    }
    return literals;
}

}  // namespace

DocQuotes markdown_quotes(const std::string& text)
{
    DocQuotes found;
    Paragraph paragraph;
    const auto end_paragraph = [&] {
        read_prose(paragraph, found);
        paragraph.clear();
    };
    bool in_fence = false;
    bool after_blank = true;  // so that a block may open the doc
    bool in_indented_block = false;
    int number = 0;
    for (const std::string& line : lines_of(text)) {
        ++number;
        const std::string content = trimmed(line);
        if (starts_with(content, "```")) {
            end_paragraph();
            in_fence = !in_fence;
        } else if (in_fence) {
            read_code_line(line, number, found);
        } else if (content.empty()) {
            end_paragraph();
            after_blank = true;
            continue;
        } else if (starts_with(line, "    ") && (after_blank || in_indented_block)) {
            end_paragraph();
            in_indented_block = true;
            read_code_line(line, number, found);
            after_blank = false;
            continue;
        } else if (content.front() == '#') {
            end_paragraph();
            found.headings.push_back(trimmed(content.substr(content.find_first_not_of('#'))));
        } else {
            paragraph.add(line, number);
        }
        after_blank = false;
        in_indented_block = false;
    }
    end_paragraph();
    if (in_fence) {
        found.faults.emplace_back("a fenced block left open");
    }
    return found;
}

DocQuotes man_page_quotes(const std::string& text)
{
    DocQuotes found;
    Paragraph paragraph;
    const auto end_paragraph = [&] {
        read_roff_prose(paragraph, found);
        paragraph.clear();
    };
    std::string section;
    bool in_example = false;
    bool after_tp = false;
    int number = 0;
    for (const std::string& line : lines_of(text)) {
        ++number;
        const bool is_request = starts_with(line, ".") || starts_with(line, "'");
        const bool was_after_tp = after_tp;
        after_tp = false;
        if (!is_request) {
            if (in_example) {
                read_code_line(roff_plain(line), number, found);
            } else {
                paragraph.add(line, number);
            }
            continue;
        }
        end_paragraph();
        const std::string request = line.substr(0, line.find(' '));
        if (request == ".SH" || request == ".SS") {
            section = request_argument(line);
            found.headings.push_back(section);
        } else if (request == ".EX") {
            in_example = true;
        } else if (request == ".EE") {
            in_example = false;
        } else if (request == ".TP") {
            after_tp = true;
        } else if (request == ".B" && was_after_tp && section == "DIAGNOSTICS") {
            found.quotes.push_back({request_argument(line), number});
        }
    }
    end_paragraph();
    if (in_example) {
        found.faults.emplace_back("an .EX block left open");
    }
    return found;
}

ToolTexts tool_texts(const std::string& run_cpp, const char* file_name)
{
    ToolTexts texts;
    std::vector<std::string> formats;
    // The literals by their form: the format holds the conversions; a clean-up
    // line's words end in ": "; a reason written as the argument after those
    // words, or after "", as in report(diagnostics, "", "cannot read the
    // clock"), comes with them alone; any other is a reason that may follow
    // any words, as those of the file calls' failures do.
    std::string previous;
    for (const Literal& literal : string_literals(run_cpp, texts.faults)) {
        const std::string& text = literal.text;
        const bool is_clean_up_line =
            text.size() >= 2 && text.compare(text.size() - 2, 2, ": ") == 0;
        if (text.find('%') != std::string::npos) {
            formats.push_back(text);
        } else if (is_clean_up_line) {
            texts.clean_up_lines.push_back(text);
        } else if (!text.empty() && literal.follows_literal &&
                   (previous.empty() || contains(texts.clean_up_lines, previous))) {
            texts.own_lines.emplace_back(previous, text);
        } else if (!text.empty()) {
            texts.own_reasons.push_back(text);
        }
        previous = text;
    }
    // The format of the line: the file's name, the clean-up's words, the
    // reason, in that order, and a line end.
    std::vector<std::string> parts;
    if (formats.size() == 1) {
        const std::string& format = formats.front();
        std::size_t start = 0;
        for (std::size_t at = 0; (at = format.find("%s", start)) != std::string::npos;) {
            parts.push_back(format.substr(start, at - start));
            start = at + 2;
        }
        parts.push_back(format.substr(start));
    }
    if (parts.size() != 4 || parts.back().empty() || parts.back().back() != '\n' ||
        std::any_of(parts.begin(), parts.end(),
                    [](const std::string& part) { return part.find('%') != std::string::npos; })) {
        texts.faults.emplace_back(
            "found no single format with three %s (the file, the clean-up's words, the reason) "
            "and a line end; formats found: " +
            std::to_string(formats.size()));
        return texts;
    }
    texts.head = parts[0] + file_name + parts[1];
    texts.between = parts[2];
    texts.tail = parts[3].substr(0, parts[3].size() - 1);
    if (texts.clean_up_lines.empty() || (texts.own_reasons.empty() && texts.own_lines.empty())) {
        texts.faults.emplace_back(
            "found no clean-up line (\"...: \") or no reason of the tool's own");
    }
    // Every errno value that the C library names; it calls the others
    // "Unknown error N".
    for (int error = 1; error < 4096; ++error) {
        const std::string reason = std::strerror(error);
        if (!starts_with(reason, "Unknown error") && !contains(texts.system_reasons, reason)) {
            texts.system_reasons.push_back(reason);
        }
    }
    if (texts.system_reasons.empty()) {
        texts.faults.emplace_back("strerror names no errno value");
    }
    return texts;
}

std::string how_printed(const ToolTexts& texts, const std::string& quote)
{
    const auto reason_kind = [&](const std::string& clean_up_line,
                                 const std::string& reason) -> std::string {
        const std::pair<std::string, std::string> own_line(clean_up_line, reason);
        if (contains(texts.own_reasons, reason) ||
            std::find(texts.own_lines.begin(), texts.own_lines.end(), own_line) !=
                texts.own_lines.end()) {
            return "its own text";
        }
        if (contains(texts.system_reasons, reason)) {
            return "the system's reason";
        }
        return "";
    };
    // A whole line, or the part after the file's name.
    const std::string line = starts_with(quote, kLineStart) ? quote : texts.head + quote;
    if (texts.head.empty() || !starts_with(line, texts.head) ||
        line.size() < texts.head.size() + texts.tail.size() ||
        line.compare(line.size() - texts.tail.size(), texts.tail.size(), texts.tail) != 0) {
        return "";
    }
    const std::string rest =
        line.substr(texts.head.size(), line.size() - texts.head.size() - texts.tail.size());
    std::vector<std::string> clean_up_lines = texts.clean_up_lines;
    clean_up_lines.emplace_back("");
    for (const std::string& clean_up_line : clean_up_lines) {
        const std::string before = clean_up_line + texts.between;
        if (starts_with(rest, before) &&
            !reason_kind(clean_up_line, rest.substr(before.size())).empty()) {
            return reason_kind(clean_up_line, rest.substr(before.size()));
        }
    }
    // A clean-up line's words alone, as its label names it.
    const bool names_a_clean_up_line =
        std::any_of(texts.clean_up_lines.begin(), texts.clean_up_lines.end(),
                    [&](const std::string& clean_up_line) {
                        return quote == clean_up_line.substr(0, clean_up_line.size() - 2);
                    });
    return names_a_clean_up_line ? "a clean-up line's name" : "";
}
