// The diagnostics that the docs quote, against what the tool can print: its
// own texts as src/run.cpp has them, and the system's reasons as this C
// library names them. The tool's own tests keep their expected lines written
// out, so that a change to src/run.cpp shows there; this test alone reads
// them from the source, so that the docs follow that change.

#include "doc_quotes.h"
#include "run.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Doc {
    const char* name;
    const char* file;  // in the source tree
    bool is_man_page;
};

void PrintTo(const Doc& doc, std::ostream* out) { *out << doc.name; }

constexpr std::array<Doc, 3> kDocs{{
    {"README", "README.md", false},
    {"ManPage", "man/kivgen.1.in", true},
    {"Cleanup", "docs/cleanup.md", false},
}};

// Quoted in the docs, but not the tool's words: the task's name, and the line
// that wine prints when it cannot enter the working directory.
constexpr std::array<const char*, 2> kOtherWords{
    "kiv",
    "could not open working directory ..., starting in the Windows directory",
};

std::string source_file(const std::string& name)
{
    const fs::path file = fs::path(KIVGEN_SOURCE_DIR) / name;
    std::string bytes = read_bytes(file);
    EXPECT_FALSE(bytes.empty()) << "cannot read " << file;
    return bytes;
}

DocQuotes quotes_of(const Doc& doc)
{
    const std::string text = source_file(doc.file);
    return doc.is_man_page ? man_page_quotes(text) : markdown_quotes(text);
}

bool is_one_of(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

using QuotesAndLines = std::vector<std::pair<std::string, int>>;

QuotesAndLines quotes_and_lines(const DocQuotes& found)
{
    QuotesAndLines result(found.quotes.size());
    std::transform(found.quotes.begin(), found.quotes.end(), result.begin(),
                   [](const Quote& quote) { return std::make_pair(quote.text, quote.line); });
    return result;
}

class QuotedDiagnostics : public testing::TestWithParam<Doc> {};

// Each quote is printed with what it was taken for, so that the log shows
// what was checked.
TEST_P(QuotedDiagnostics, AreWhatTheToolCanPrint)
{
    const ToolTexts texts = tool_texts(source_file("src/run.cpp"), kFileName);
    ASSERT_EQ(texts.faults, std::vector<std::string>{}) << "in src/run.cpp";
    std::vector<std::string> headings;
    for (const Doc& doc : kDocs) {
        const DocQuotes found = quotes_of(doc);
        headings.insert(headings.end(), found.headings.begin(), found.headings.end());
    }
    const std::vector<std::string> other_words(kOtherWords.begin(), kOtherWords.end());

    const Doc& doc = GetParam();
    const DocQuotes found = quotes_of(doc);
    EXPECT_EQ(found.faults, std::vector<std::string>{}) << "in " << doc.file;
    int diagnostics = 0;
    for (const Quote& quote : found.quotes) {
        const std::string where = std::string(doc.file) + ":" + std::to_string(quote.line);
        const bool is_line = quote.text.rfind("kivgen: ", 0) == 0;
        std::string taken_for;
        if (!is_line && is_one_of(headings, quote.text)) {
            taken_for = "a section's name";
        } else if (!is_line && is_one_of(other_words, quote.text)) {
            taken_for = "not the tool's words";
        } else {
            ++diagnostics;
            taken_for = how_printed(texts, quote.text);
            if (taken_for.empty()) {
                ADD_FAILURE() << where << ": \"" << quote.text
                              << "\": the tool prints no such line (its own texts are in "
                                 "src/run.cpp, the system's reasons are the C library's strerror)";
            }
        }
        std::cout << where << ": " << (taken_for.empty() ? "NOT PRINTED" : taken_for) << ": \""
                  << quote.text << "\"\n";
    }
    EXPECT_GT(diagnostics, 0) << "no diagnostic found in " << doc.file
                              << ": the reader of its quotes missed them";
}

INSTANTIATE_TEST_SUITE_P(Docs, QuotedDiagnostics, testing::ValuesIn(kDocs),
                         testing::PrintToStringParamName());

// A word left in the list after its quote is gone would let it pass unseen
// once it came back as a diagnostic.
TEST(QuotedOtherWords, AreEachStillQuoted)
{
    std::vector<std::string> quoted;
    for (const Doc& doc : kDocs) {
        const DocQuotes found = quotes_of(doc);
        std::transform(found.quotes.begin(), found.quotes.end(), std::back_inserter(quoted),
                       [](const Quote& quote) { return quote.text; });
    }
    for (const char* words : kOtherWords) {
        EXPECT_TRUE(is_one_of(quoted, words))
            << "no doc quotes \"" << words << "\" any more: drop it from kOtherWords";
    }
}

struct ReaderCase {
    const char* name;
    bool is_man_page;
    const char* text;
    QuotesAndLines expected;
};

void PrintTo(const ReaderCase& reader_case, std::ostream* out) { *out << reader_case.name; }

class QuoteReader : public testing::TestWithParam<ReaderCase> {};

TEST_P(QuoteReader, FindsTheQuotesOfTheDiagnosticsAlone)
{
    const ReaderCase& reader_case = GetParam();
    const DocQuotes found = reader_case.is_man_page ? man_page_quotes(reader_case.text)
                                                    : markdown_quotes(reader_case.text);
    EXPECT_EQ(found.faults, std::vector<std::string>{});
    EXPECT_EQ(quotes_and_lines(found), reader_case.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, QuoteReader,
    testing::Values(
        ReaderCase{"WrappedQuote",
                   false,
                   "a line, \"cannot remove the\nincomplete file\", and\n",
                   {{"cannot remove the incomplete file", 1}}},
        ReaderCase{"IndentedBlock",
                   false,
                   "Text:\n\n    kivgen: kiv.in0: No space left on device\n"
                   "    cmake -S . -B build && ./build/kivgen\n",
                   {{"kivgen: kiv.in0: No space left on device", 3}}},
        ReaderCase{"CodeSpansAndFencedBlocks",
                   false,
                   "Run `export A=\"b\"` as \"c\".\n\n```\nmv kiv.in0 \"x\"\n"
                   "kivgen: kiv.in0: d\n```\n",
                   {{"c", 1}, {"kivgen: kiv.in0: d", 5}}},
        ReaderCase{"ManPageQuoteWrappedAndInBold",
                   true,
                   ".SH DIAGNOSTICS\nThe reason is\n\\(lq\\fBthe name now\nleads\\fP\\(rq here.\n",
                   {{"the name now leads", 3}}},
        ReaderCase{"ManPageLabels",
                   true,
                   ".SH EXIT STATUS\n.TP\n.B 1\nFailed.\n.SH DIAGNOSTICS\n.TP\n"
                   ".B cannot empty the incomplete file\nText.\n",
                   {{"cannot empty the incomplete file", 7}}},
        ReaderCase{"ManPageExamples",
                   true,
                   ".SH EXAMPLES\n.EX\nkivgen \\-x && mv kiv.in0 \"a\"\n"
                   "kivgen: kiv.in0: File too large\n.EE\n",
                   {{"kivgen: kiv.in0: File too large", 4}}}),
    testing::PrintToStringParamName());

TEST(QuoteReaderFaults, TellOfQuotationMarksThatDoNotPair)
{
    EXPECT_NE(markdown_quotes("an \"open quote\n\nand more\n").faults, std::vector<std::string>{});
    EXPECT_NE(man_page_quotes("\\(lqopen\n.PP\nmore\\(rq\n").faults, std::vector<std::string>{});
    EXPECT_NE(man_page_quotes("a\\(rq and \\(lqb\\(rq\n").faults, std::vector<std::string>{});
}

// The texts read from a source of the run's shape, so that each way a quote
// can differ from them shows.
const char* const kRunSource = R"(#include "run.h"
// A comment with "a quote" in it.
void report(std::FILE* out, const char* what, const char* reason)
{
    (void)std::fprintf(out, "kivgen: %s: %s%s\n", kFileName, what, reason);
}
const char* reason_for(int error)
{
    return error == 0 ? "the name now leads " "to another file" : std::strerror(error);
}
void run()
{
    report(out, "", "cannot read the clock");
    report(out, "cannot empty the incomplete file: ", reason_for(1));
}
)";

struct PrintCase {
    const char* quote;
    const char* expected;  // how_printed's answer
};

void PrintTo(const PrintCase& print_case, std::ostream* out) { *out << print_case.quote; }

// A case is named by its quote, each run of characters other than letters
// and digits made one underscore, as GoogleTest allows no others in a name.
std::string name_of_quote(const testing::TestParamInfo<PrintCase>& info)
{
    std::string name;
    for (const char c : std::string(info.param.quote)) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            name += c;
        } else if (name.empty() || name.back() != '_') {
            name += '_';
        }
    }
    return name;
}

class ToolTextsOfASource : public testing::TestWithParam<PrintCase> {};

TEST_P(ToolTextsOfASource, TellHowAQuoteIsPrinted)
{
    const PrintCase& print_case = GetParam();
    const ToolTexts texts = tool_texts(kRunSource, "kiv.in0");
    ASSERT_EQ(texts.faults, std::vector<std::string>{});
    EXPECT_EQ(how_printed(texts, print_case.quote), print_case.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Quotes, ToolTextsOfASource,
    testing::Values(
        PrintCase{"kivgen: kiv.in0: cannot read the clock", "its own text"},
        PrintCase{"cannot read the clock", "its own text"},
        PrintCase{"kivgen: kiv.in0: cannot read the system clock", ""},
        PrintCase{"kivgen: kiv.in0: cannot frobnicate", ""},
        PrintCase{"kivgen: kiv.in0: No space left on device", "the system's reason"},
        PrintCase{"kivgen: kiv.in0: No space left on devise", ""},
        PrintCase{"kivgen: kiv.in1: No space left on device", ""},
        PrintCase{"kivgen: kiv.in0: No space left on device.", ""},
        PrintCase{"kivgen: kiv.in0: cannot empty the incomplete file: the name now leads to "
                  "another file",
                  "its own text"},
        PrintCase{"cannot empty the incomplete file: Too many open files", "the system's reason"},
        PrintCase{"kivgen: kiv.in0: cannot empty the incomplete file: cannot read the clock", ""},
        PrintCase{"cannot empty the incomplete file", "a clean-up line's name"},
        PrintCase{"kivgen: kiv.in0: cannot empty the incomplete file", ""},
        PrintCase{"a quote", ""}, PrintCase{"run.h", ""}),
    name_of_quote);

}  // namespace
