#include "doc_quotes.h"

#include <algorithm>
#include <array>
#include <cctype>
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

// Whether a text has the form of a reason (or of a clean-up line's words
// and its reason): two words or more, one space apart, each of letters and
// digits joined by '/', '-' or an apostrophe, a colon after any word but the
// last. Options, paths, names with dots and quoted arguments have not; a
// command of plain words has, so this is asked only where a doc gives
// reasons.
bool reads_as_reason(const std::string& text)
{
    const auto is_word = [](const std::string& word) {
        const auto is_letter_or_digit = [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0;
        };
        return !word.empty() && is_letter_or_digit(word.front()) &&
               is_letter_or_digit(word.back()) &&
               std::all_of(word.begin(), word.end(), [&](char c) {
                   return is_letter_or_digit(c) || c == '/' || c == '-' || c == '\'';
               });
    };
    std::size_t words = 0;
    for (std::size_t start = 0; start != std::string::npos; ++words) {
        const std::size_t end = text.find(' ', start);
        std::string word = text.substr(start, end == std::string::npos ? end : end - start);
        if (end != std::string::npos && !word.empty() && word.back() == ':') {
            word.pop_back();
        }
        if (!is_word(word)) {
            return false;
        }
        start = end == std::string::npos ? end : end + 1;
    }
    return words >= 2;
}

struct QuotationMarks {
    std::string_view open;
    std::string_view close;
};

// Plain and typographic marks; the man page's escapes for them are resolved
// to the latter before its prose is read.
constexpr std::array<QuotationMarks, 3> kQuotationMarks{{
    {"\"", "\""},
    {"\u201c", "\u201d"},
    {"\u2018", "\u2019"},
}};

// The closing single mark is also the apostrophe: inside a word, or with no
// opening mark before it.
constexpr std::size_t kSingleMarks = 2;

bool is_at(const std::string& text, std::size_t at, std::string_view part)
{
    return text.compare(at, part.size(), part) == 0;
}

void add_fault(DocQuotes& found, int line, const std::string& fault)
{
    found.faults.push_back("line " + std::to_string(line) + ": " + fault);
}

// The quotes of a paragraph of prose: the texts between its quotation marks
// and, in Markdown, those of its code spans outside quotes that hold a line
// of the tool, or a reason where `reasons_in_code`.
void read_prose(const Paragraph& paragraph, bool has_code_spans, bool reasons_in_code,
                DocQuotes& found)
{
    const std::string& text = paragraph.text();
    std::array<std::size_t, kQuotationMarks.size()> open{};
    open.fill(std::string::npos);
    const auto any_open = [&] {
        return std::any_of(open.begin(), open.end(),
                           [](std::size_t at) { return at != std::string::npos; });
    };
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (has_code_spans && text[at] == '`') {
            const std::size_t end = text.find('`', at + 1);
            if (end == std::string::npos) {
                add_fault(found, paragraph.line_at(at), "a code span left open");
                return;
            }
            const std::string code = text.substr(at + 1, end - at - 1);
            if (!any_open() &&
                (starts_with(code, kLineStart) || (reasons_in_code && reads_as_reason(code)))) {
                found.quotes.push_back({code, paragraph.line_at(at)});
            }
            at = end;
            continue;
        }
        for (std::size_t kind = 0; kind < kQuotationMarks.size(); ++kind) {
            const QuotationMarks& marks = kQuotationMarks.at(kind);
            const std::size_t after = at + marks.close.size();
            const bool in_word = kind == kSingleMarks && after < text.size() &&
                                 std::isalpha(static_cast<unsigned char>(text[after])) != 0;
            if (open.at(kind) != std::string::npos && is_at(text, at, marks.close) && !in_word) {
                const std::size_t start = open.at(kind) + marks.open.size();
                found.quotes.push_back(
                    {text.substr(start, at - start), paragraph.line_at(open.at(kind))});
                open.at(kind) = std::string::npos;
                at = after - 1;
                break;
            }
            if (is_at(text, at, marks.open)) {
                if (open.at(kind) != std::string::npos) {
                    add_fault(found, paragraph.line_at(at), "quotation marks that do not pair");
                    return;
                }
                open.at(kind) = at;
                at += marks.open.size() - 1;
                break;
            }
            if (is_at(text, at, marks.close)) {
                if (kind != kSingleMarks) {
                    add_fault(found, paragraph.line_at(at), "quotation marks that do not pair");
                    return;
                }
                at = after - 1;  // an apostrophe
                break;
            }
        }
    }
    for (const std::size_t at : open) {
        if (at != std::string::npos) {
            add_fault(found, paragraph.line_at(at),
                      "a quotation mark left open before the paragraph's end");
        }
    }
}

// A prose line that is a line of the tool, after any list marker, or "".
std::string tool_line_in_prose(const std::string& line)
{
    std::string content = trimmed(line);
    const std::size_t digits = content.find_first_not_of("0123456789");
    if (starts_with(content, "* ") || starts_with(content, "- ") || starts_with(content, "+ ")) {
        content = trimmed(content.substr(2));
    } else if (digits != 0 && digits != std::string::npos && is_at(content, digits, ". ")) {
        content = trimmed(content.substr(digits + 2));
    }
    return starts_with(content, kLineStart) ? content : std::string{};
}

void read_code_line(const std::string& line, int number, bool reasons_in_code, DocQuotes& found)
{
    const std::string code = trimmed(line);
    if (starts_with(code, kLineStart) || (reasons_in_code && reads_as_reason(code))) {
        found.quotes.push_back({code, number});
    }
}

// The character that a roff escape names, as \(lq, \[lq] or the string
// \*(lq name it.
std::string roff_character(const std::string& name)
{
    static const std::array<std::pair<std::string_view, std::string_view>, 7> kCharacters{{
        {"aq", "'"},
        {"ha", "^"},
        {"dq", "\""},
        {"lq", "\u201c"},
        {"rq", "\u201d"},
        {"oq", "\u2018"},
        {"cq", "\u2019"},
    }};
    for (const auto& [known, character] : kCharacters) {
        if (name == known) {
            return std::string(character);
        }
    }
    return "\\[" + name + "]";
}

// A roff text with its escapes for characters resolved and its font changes
// dropped.
std::string roff_plain(const std::string& text)
{
    std::string plain;
    // The name after \( (two characters) or in \[...], from `at` on the
    // bracket or parenthesis; `at` is left on its last character.
    const auto name_at = [&](std::size_t& at) {
        if (text[at] == '(' && at + 2 < text.size()) {
            at += 2;
            return text.substr(at - 1, 2);
        }
        const std::size_t end = std::min(text.find(']', at), text.size() - 1);
        std::string name = text.substr(at + 1, end - at - 1);
        at = end;
        return name;
    };
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\\' || at + 1 == text.size()) {
            plain += text[at];
            continue;
        }
        const char escape = text[++at];
        const bool named = at + 1 < text.size() && (text[at + 1] == '(' || text[at + 1] == '[');
        if (escape == 'f' && named) {
            ++at;
            (void)name_at(at);  // \f(BI or \f[BI]
        } else if (escape == 'f') {
            at += 1;  // \fB
        } else if (escape == '(' || escape == '[') {
            plain += roff_character(name_at(at));
        } else if (escape == '*' && named) {
            ++at;
            plain += roff_character(name_at(at));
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

// The arguments of a request such as `.BR "date \-u" .`, each plain.
std::vector<std::string> request_arguments(const std::string& line)
{
    std::vector<std::string> arguments;
    std::size_t at = line.find(' ');
    while (at != std::string::npos &&
           (at = line.find_first_not_of(" \t", at)) != std::string::npos) {
        std::string argument;
        if (line[at] == '"') {
            // A quoted argument, in which "" stands for one quotation mark.
            for (++at; at < line.size() && (line[at] != '"' || is_at(line, at, "\"\"")); ++at) {
                if (line[at] == '"') {
                    ++at;
                }
                argument += line[at];
            }
            ++at;
        } else {
            const std::size_t end = line.find_first_of(" \t", at);
            argument = line.substr(at, end == std::string::npos ? end : end - at);
            at = end;
        }
        arguments.push_back(roff_plain(argument));
    }
    return arguments;
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator)
{
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? "" : separator) + part;
    }
    return text;
}

// The label of a tagged paragraph, from the line after .TP: a text line or a
// font request, as it is printed, without quotation marks around it. Empty
// for a line that is no label.
std::string tp_label(const std::string& line)
{
    std::string label;
    if (!starts_with(line, ".") && !starts_with(line, "'")) {
        label = trimmed(roff_plain(line));
    } else {
        const std::string request = line.substr(0, line.find(' '));
        const std::vector<std::string> arguments = request_arguments(line);
        if (request == ".B" || request == ".I" || request == ".SM" || request == ".SB") {
            label = joined(arguments, " ");
        } else if (request.size() == 3 &&
                   request.find_first_not_of("BIR", 1) == std::string::npos &&
                   request[1] != request[2]) {
            label = joined(arguments, "");  // .BR and the like alternate fonts
        }
    }
    for (const QuotationMarks& marks : kQuotationMarks) {
        if (label.size() > marks.open.size() + marks.close.size() &&
            starts_with(label, marks.open) &&
            label.compare(label.size() - marks.close.size(), marks.close.size(), marks.close) ==
                0) {
            return label.substr(marks.open.size(),
                                label.size() - marks.open.size() - marks.close.size());
        }
    }
    return label;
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

DocQuotes markdown_quotes(const std::string& text, const std::vector<std::string>& reason_sections)
{
    DocQuotes found;
    Paragraph paragraph;
    std::vector<std::pair<std::size_t, std::string>> sections;  // level and name, outermost first
    bool gives_reasons = false;
    const auto end_paragraph = [&] {
        read_prose(paragraph, true, gives_reasons, found);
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
            read_code_line(line, number, gives_reasons, found);
        } else if (content.empty()) {
            end_paragraph();
            after_blank = true;
            continue;
        } else if (starts_with(line, "    ") && (after_blank || in_indented_block)) {
            end_paragraph();
            in_indented_block = true;
            read_code_line(line, number, gives_reasons, found);
            after_blank = false;
            continue;
        } else if (content.front() == '#') {
            end_paragraph();
            const std::size_t level = content.find_first_not_of('#');
            const std::string name = trimmed(content.substr(level));
            while (!sections.empty() && sections.back().first >= level) {
                sections.pop_back();
            }
            sections.emplace_back(level, name);
            gives_reasons = std::any_of(sections.begin(), sections.end(), [&](const auto& section) {
                return contains(reason_sections, section.second);
            });
            found.headings.push_back(name);
        } else if (const std::string tool_line = tool_line_in_prose(line); !tool_line.empty()) {
            end_paragraph();
            found.quotes.push_back({tool_line, number});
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
    for (const std::string& section : reason_sections) {
        if (!contains(found.headings, section)) {
            found.faults.push_back("no section \"" + section + "\", whose code would give reasons");
        }
    }
    return found;
}

DocQuotes man_page_quotes(const std::string& text)
{
    DocQuotes found;
    Paragraph paragraph;
    const auto end_paragraph = [&] {
        read_prose(paragraph, false, false, found);
        paragraph.clear();
    };
    std::string section;
    bool in_example = false;
    bool after_tp = false;
    int number = 0;
    for (const std::string& line : lines_of(text)) {
        ++number;
        const bool is_request = starts_with(line, ".") || starts_with(line, "'");
        const bool in_diagnostics = section == "DIAGNOSTICS";
        if (after_tp && in_diagnostics && !tp_label(line).empty()) {
            after_tp = false;
            found.quotes.push_back({tp_label(line), number});
            continue;
        }
        after_tp = false;
        if (!is_request) {
            const std::string plain = roff_plain(line);
            if (in_example) {
                read_code_line(plain, number, in_diagnostics, found);
            } else if (starts_with(trimmed(plain), kLineStart)) {
                end_paragraph();
                found.quotes.push_back({trimmed(plain), number});
            } else {
                paragraph.add(plain, number);
            }
            continue;
        }
        end_paragraph();
        const std::string request = line.substr(0, line.find(' '));
        if (request == ".SH" || request == ".SS") {
            section = joined(request_arguments(line), " ");
            found.headings.push_back(section);
        } else if (request == ".EX") {
            in_example = true;
        } else if (request == ".EE") {
            in_example = false;
        } else if (request == ".TP") {
            after_tp = true;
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
