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

// One row of kDocs and the parameter of QuotedDiagnostics. The members are plain pointers, so that
// the whole table can be constexpr; a section that a row leaves out is null, not an empty string.
struct Doc {
    const char* name;
    const char* file;  // in the source tree
    bool is_man_page;
    // The sections of a Markdown doc that give reasons, where a code span or
    // block may hold one alone; the man page's is DIAGNOSTICS.
    std::array<const char*, 2> reason_sections;
};

// GoogleTest finds this overload by the argument's type, and PrintToStringParamName makes the
// test's name from what it prints. So the names in kDocs must differ from one another and hold
// nothing that a test's name may not, such as a space, a dot or a slash.
void PrintTo(const Doc& doc, std::ostream* out) { *out << doc.name; }

// README's summary of the diagnostics and of a failed run, and all of
// docs/cleanup.md, under its title.
constexpr std::array<Doc, 3> kDocs{{
    {"README", "README.md", false, {"Exit status and diagnostics", "When a run fails"}},
    {"ManPage", "man/kivgen.1.in", true, {}},
    {"Cleanup", "docs/cleanup.md", false, {"What a failed run does, and what it leaves"}},
}};

// Quoted in the docs, but not the tool's words: the task's name, and the line
// that wine prints when it cannot enter the working directory.
constexpr std::array<const char*, 2> kOtherWords{
    "kiv",
    "could not open working directory ..., starting in the Windows directory",
};

// Reads a file of the source tree, whose root the build gives as KIVGEN_SOURCE_DIR. An empty
// result is taken for a failed read. The check is an EXPECT, as an ASSERT cannot stand in a
// function that returns a value; the caller therefore goes on with an empty text after the
// failure.
std::string source_file(const std::string& name)
{
    const fs::path file = fs::path(KIVGEN_SOURCE_DIR) / name;
    std::string bytes = read_bytes(file);
    EXPECT_FALSE(bytes.empty()) << "cannot read " << file;
    return bytes;
}

// Reads the doc afresh at each call and hands it to the reader of its format. Only the Markdown
// reader is given sections for reasons.
DocQuotes quotes_of(const Doc& doc)
{
    const std::string text = source_file(doc.file);
    std::vector<std::string> reason_sections;
    // The nulls must go before the strings are made, as a std::string made from a null pointer is
    // undefined. The predicate sees the pointer itself, and only those that pass are converted:
    // Cleanup's row, with one section and one null, gives a vector of one string.
    std::copy_if(doc.reason_sections.begin(), doc.reason_sections.end(),
                 std::back_inserter(reason_sections),
                 [](const char* section) { return section != nullptr; });
    return doc.is_man_page ? man_page_quotes(text) : markdown_quotes(text, reason_sections);
}

// Compares whole texts, character by character: a part of a listed text, or the same words in
// another case, is no match.
bool is_one_of(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

using QuotesAndLines = std::vector<std::pair<std::string, int>>;

// Reduces the quotes to pairs that the cases below can write out as literals and that EXPECT_EQ
// can compare and print. The order of the quotes is kept, so the comparison checks that as well.
QuotesAndLines quotes_and_lines(const DocQuotes& found)
{
    // Sized beforehand, since the transform writes over existing elements and does not append.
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
    // Taken from the source as it stands when the test runs, not when it was built. The check that
    // follows is fatal: with texts missing, correct quotes would be reported as wrong ones.
    const ToolTexts texts = tool_texts(source_file("src/run.cpp"), kFileName);
    ASSERT_EQ(texts.faults, std::vector<std::string>{}) << "in src/run.cpp";
    // Headings are gathered from every doc, not just the one under test, because one doc may name
    // a section of another. Faults found on this pass are not checked here; each doc has its own
    // instance of the test for that.
    std::vector<std::string> headings;
    for (const Doc& doc : kDocs) {
        const DocQuotes found = quotes_of(doc);
        headings.insert(headings.end(), found.headings.begin(), found.headings.end());
    }
    const std::vector<std::string> other_words(kOtherWords.begin(), kOtherWords.end());

    const Doc& doc = GetParam();
    const DocQuotes found = quotes_of(doc);
    // Not fatal, so that the quotes that were read are still judged and show in the same run.
    EXPECT_EQ(found.faults, std::vector<std::string>{}) << "in " << doc.file;
    int diagnostics = 0;
    for (const Quote& quote : found.quotes) {
        const std::string where = std::string(doc.file) + ":" + std::to_string(quote.line);
        // A search from the end that may match at position 0 alone, which makes it a test for the
        // prefix. A text that begins as the tool's lines do is never excused as a heading or as
        // other words; it has to be one that the tool prints.
        const bool is_line = quote.text.rfind("kivgen: ", 0) == 0;
        std::string taken_for;
        if (!is_line && is_one_of(headings, quote.text)) {
            taken_for = "a section's name";
        } else if (!is_line && is_one_of(other_words, quote.text)) {
            taken_for = "not the tool's words";
        } else {
            // Counted before the answer is known, so a wrong quote counts too. The count tells
            // whether the reader found diagnostics, not whether they are right.
            ++diagnostics;
            taken_for = how_printed(texts, quote.text);
            // An empty answer from how_printed means that no text or reason matches. The failure
            // does not end the loop, so one run names every wrong quote of the doc.
            if (taken_for.empty()) {
                ADD_FAILURE() << where << ": \"" << quote.text
                              << "\": the tool prints no such line (its own texts are in "
                                 "src/run.cpp, the system's reasons are the C library's strerror)";
            }
        }
        std::cout << where << ": " << (taken_for.empty() ? "NOT PRINTED" : taken_for) << ": \""
                  << quote.text << "\"\n";
    }
    // Without this, a reader that found nothing would let the test pass with nothing compared.
    EXPECT_GT(diagnostics, 0) << "no diagnostic found in " << doc.file
                              << ": the reader of its quotes missed them";
}

// Makes one test for each row of kDocs, with the row's name at its end, so a failure names the doc
// and one doc can be run alone by a filter.
INSTANTIATE_TEST_SUITE_P(Docs, QuotedDiagnostics, testing::ValuesIn(kDocs),
                         testing::PrintToStringParamName());

// A word left in the list after its quote is gone would let it pass unseen
// once it came back as a diagnostic.
TEST(QuotedOtherWords, AreEachStillQuoted)
{
    // The quotes of all docs go into one list: it is enough that one of them still quotes the
    // words.
    std::vector<std::string> quoted;
    for (const Doc& doc : kDocs) {
        const DocQuotes found = quotes_of(doc);
        std::transform(found.quotes.begin(), found.quotes.end(), std::back_inserter(quoted),
                       [](const Quote& quote) { return quote.text; });
    }
    for (const char* words : kOtherWords) {
        // The whole quote must be equal, so the dots in wine's line stand for themselves and must
        // be in the doc as they are in kOtherWords.
        EXPECT_TRUE(is_one_of(quoted, words))
            << "no doc quotes \"" << words << "\" any more: drop it from kOtherWords";
    }
}

struct ReaderCase {
    const char* name;
    bool is_man_page;
    const char* text;
    QuotesAndLines expected;
    // The empty default lets the rows that need no such section leave the member out.
    std::vector<std::string> reason_sections{};  // of a Markdown doc
};

void PrintTo(const ReaderCase& reader_case, std::ostream* out) { *out << reader_case.name; }

class QuoteReader : public testing::TestWithParam<ReaderCase> {};

// Compares the full list, so a quote too many fails as surely as one that is missed. The texts of
// these cases must give no fault either; marks that do not pair have their own tests below.
TEST_P(QuoteReader, FindsTheQuotesOfTheDiagnosticsAlone)
{
    const ReaderCase& reader_case = GetParam();
    const DocQuotes found = reader_case.is_man_page
                                ? man_page_quotes(reader_case.text)
                                : markdown_quotes(reader_case.text, reader_case.reason_sections);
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
                   {{"kivgen: kiv.in0: File too large", 4}}},
        ReaderCase{"TypographicQuotes",
                   false,
                   "The reason is \u201ccannot read\nthe clock\u201d, or \u2018File too "
                   "large\u2019;\nthe kernel\u2019s \u2018file\u2019s name\u2019 stays, the "
                   "users\u2019 too.\n",
                   {{"cannot read the clock", 1}, {"File too large", 2}, {"file\u2019s name", 3}}},
        ReaderCase{"ManPageTypographicQuotes",
                   true,
                   ".SH DIAGNOSTICS\nIt is \\(oqBroken pipe\\(cq, the kernel\\(cqs\n"
                   "\u201cFile too large\u201d, \u2018Is a directory\u2019, \"Permission denied\", "
                   "\\[lq]No such device\\[rq]\nor \\*(lqToo many open files\\*(rq.\n",
                   {{"Broken pipe", 2},
                    {"File too large", 3},
                    {"Is a directory", 3},
                    {"Permission denied", 3},
                    {"No such device", 3},
                    {"Too many open files", 4}}},
        ReaderCase{"ManPageLabelsOfEveryForm",
                   true,
                   ".SH DIAGNOSTICS\n.TP\n\\fBcannot empty the incomplete file\\fR\n"
                   "Text for \\fBkivgen\\fR.\n.TP\n\\fIcannot remove the incomplete file\\fP\n"
                   ".TP\n.I the name now leads to another file\n"
                   ".TP\n.BR \"Too many\" \" open files\"\n"
                   ".TP\n\\(lqFile too large\\(rq\nText.\n"
                   ".SH FILES\n.TP\n\\fIkiv.in0\\fR\nThe file.\n",
                   {{"cannot empty the incomplete file", 3},
                    {"cannot remove the incomplete file", 6},
                    {"the name now leads to another file", 8},
                    {"Too many open files", 10},
                    {"File too large", 12}}},
        ReaderCase{"ReasonsInCodeWhereTheDocGivesReasons",
                   false,
                   "# Use\nRun `man kivgen`; `cannot read the clock` is not here.\n"
                   "## When a run fails\n- `No space left on device`: a full disk\n"
                   "- `cannot remove the incomplete file: Permission denied`\n"
                   "- see `ulimit -f`, `kiv.in0`, `trap '' XFSZ`, `data ` [`KivgenFifo`]\n\n"
                   "    cannot empty the incomplete file: Input/output error\n"
                   "    kivgen --help\n\n```\nBroken pipe\n```\n"
                   "## Writing again\n\n    cd again\n",
                   {{"No space left on device", 4},
                    {"cannot remove the incomplete file: Permission denied", 5},
                    {"cannot empty the incomplete file: Input/output error", 8},
                    {"Broken pipe", 12}},
                   {"When a run fails"}},
        ReaderCase{"ReasonsInTheSubsectionsOfASectionThatGivesThem",
                   false,
                   "# Failures\n## Links\nIt says `Too many levels of symbolic links`.\n"
                   "# Building\nRun `make check`.\n",
                   {{"Too many levels of symbolic links", 3}},
                   {"Failures"}},
        ReaderCase{"ManPageReasonsInExamples",
                   true,
                   ".SH DIAGNOSTICS\n.EX\ncannot empty the incomplete file: Input/output error\n"
                   "kivgen \\-x\n.EE\n.SH EXAMPLES\n.EX\ncd again\n.EE\n",
                   {{"cannot empty the incomplete file: Input/output error", 3}}},
        ReaderCase{"LinesOfTheToolInProse",
                   false,
                   "It prints\nkivgen: kiv.in0: No space left on device\nand stops.\n\n"
                   "* kivgen: kiv.in0: Permission denied\n- kivgen: kiv.in0: Broken pipe\n"
                   "1. kivgen: kiv.in0: Input/output error\n",
                   {{"kivgen: kiv.in0: No space left on device", 2},
                    {"kivgen: kiv.in0: Permission denied", 5},
                    {"kivgen: kiv.in0: Broken pipe", 6},
                    {"kivgen: kiv.in0: Input/output error", 7}}},
        ReaderCase{"ManPageLinesOfTheToolOutsideExamples",
                   true,
                   ".SH NOTES\n.nf\nkivgen: kiv.in0: No space left on device\n.fi\n.PP\n"
                   "\\fBkivgen: kiv.in0: Broken pipe\\fR\n",
                   {{"kivgen: kiv.in0: No space left on device", 3},
                    {"kivgen: kiv.in0: Broken pipe", 6}}}),
    testing::PrintToStringParamName());

// Asks only that some fault is told, not for its wording. A quote may wrap over a line's end but
// not past its paragraph, so the blank line, or .PP in the man page, leaves the first mark without
// a partner. A stray closing mark is a fault even when a proper pair follows it. The single
// closing mark is not tried alone, since it also serves as an apostrophe, as in the
// TypographicQuotes case.
TEST(QuoteReaderFaults, TellOfQuotationMarksThatDoNotPair)
{
    EXPECT_NE(markdown_quotes("an \"open quote\n\nand more\n").faults, std::vector<std::string>{});
    EXPECT_NE(man_page_quotes("\\(lqopen\n.PP\nmore\\(rq\n").faults, std::vector<std::string>{});
    EXPECT_NE(man_page_quotes("a\\(rq and \\(lqb\\(rq\n").faults, std::vector<std::string>{});
    EXPECT_NE(markdown_quotes("an \u201copen quote\n").faults, std::vector<std::string>{});
    EXPECT_NE(markdown_quotes("a\u201d and \u201cb\u201d\n").faults, std::vector<std::string>{});
    EXPECT_NE(markdown_quotes("an \u2018open quote\n").faults, std::vector<std::string>{});
    EXPECT_NE(man_page_quotes("\\(oqopen\n.PP\nmore\\(cq\n").faults, std::vector<std::string>{});
}

// A section renamed would otherwise stop its code from being read for
// reasons without a word.
TEST(QuoteReaderFaults, TellOfASectionForReasonsThatIsGone)
{
    // The text has a heading, but not the one asked for.
    EXPECT_NE(markdown_quotes("## Using it\n", {"When a run fails"}).faults,
              std::vector<std::string>{});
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

// A quote and the answer it must get from the texts of kRunSource; an empty answer means that the
// tool cannot print it.
struct PrintCase {
    const char* quote;
    const char* expected;  // how_printed's answer
};

void PrintTo(const PrintCase& print_case, std::ostream* out) { *out << print_case.quote; }

// A case is named by its quote, each run of characters other than letters
// and digits made one underscore, as GoogleTest allows no others in a name.
std::string name_of_quote(const testing::TestParamInfo<PrintCase>& info)
{
    // For example, "kivgen: kiv.in0: cannot read the clock" becomes
    // kivgen_kiv_in0_cannot_read_the_clock. A mark at the end leaves an underscore there, which
    // keeps "No space left on device." apart from the same quote without its full stop. Names must
    // be unique within the suite, so two quotes may not differ in punctuation of one place alone.
    std::string name;
    for (const char c : std::string(info.param.quote)) {
        // The cast is needed because isalnum is undefined for a negative char other than EOF.
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            // The test for an empty name comes first, as back() may not be called on an empty
            // string.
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
    // The file's name is written out here, so the cases do not depend on kFileName.
    const ToolTexts texts = tool_texts(kRunSource, "kiv.in0");
    ASSERT_EQ(texts.faults, std::vector<std::string>{});
    EXPECT_EQ(how_printed(texts, print_case.quote), print_case.expected);
}

// A line is built from the prefix, an optional clean-up text and a reason. Hence the clean-up text
// is accepted alone, as a name, but not as a complete line, which would lack its reason. The
// clock's text is passed to report with no clean-up text, so it is refused after one, whereas the
// text that reason_for returns is accepted there, joined from its two adjacent literals. One wrong
// letter, an added full stop or another file's name is enough for a refusal. The last two cases
// show that comments and include lines yield no texts.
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
