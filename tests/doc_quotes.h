#ifndef KIVGEN_DOC_QUOTES_H
#define KIVGEN_DOC_QUOTES_H

#include <string>
#include <utility>
#include <vector>

// The texts that a doc quotes, as its reader sees them: a quote wrapped
// across lines is joined with one space, and the man page's escapes and font
// changes are gone.
struct Quote {
    std::string text;
    int line;  // where the quote begins, from 1
};

struct DocQuotes {
    // The lines that begin "kivgen: ", in code and in prose (in Markdown
    // also after a list marker "* ", "- ", "+ " or "1. "), the texts in
    // quotation marks (plain, typographic, or the man page's escapes for
    // them), and code that reads as a reason where the doc gives reasons; in
    // the man page also the labels of the entries of its DIAGNOSTICS section,
    // in whatever font. Commands, other code and other labels are left out.
    std::vector<Quote> quotes;
    std::vector<std::string> headings;  // the names of the doc's sections
    std::vector<std::string> faults;    // a quotation mark left open, say
};

// A Markdown doc: its indented and fenced blocks and its code spans are code,
// the rest prose. In the sections named in `reason_sections`, and in their
// subsections, code that reads as a reason is taken as a quote of one.
DocQuotes markdown_quotes(const std::string& text,
                          const std::vector<std::string>& reason_sections = {});

// A manual page's source: its .EX blocks are code, \(lq...\(rq, \(oq...\(cq
// and the characters they stand for are its quotation marks, and the labels
// of its .TP entries name diagnostics in the DIAGNOSTICS section alone, where
// also its code is read for reasons.
DocQuotes man_page_quotes(const std::string& text);

// What the tool can print, read from its source: the line's format and the
// string literals of `run_cpp`, and the system's reasons, which the C library
// gives (strerror) for every errno value that it names.
struct ToolTexts {
    // A line is head, a clean-up line's words or none, between, the reason,
    // and tail, as the format puts them; its line end left out.
    std::string head;
    std::string between;
    std::string tail;
    std::vector<std::string> clean_up_lines;  // "cannot ... file: " and the like
    std::vector<std::string> own_reasons;     // after any clean-up line's words, or none
    // A reason written out beside the clean-up line's words (or none) that it
    // comes with, and only with those.
    std::vector<std::pair<std::string, std::string>> own_lines;
    std::vector<std::string> system_reasons;
    std::vector<std::string> faults;  // what could not be read from the source
};

ToolTexts tool_texts(const std::string& run_cpp, const char* file_name);

// How the tool can print `quote`, a whole line that begins "kivgen: " or a
// part of one (a reason, a clean-up line with or without its reason, or that
// line's words alone): "its own text", "the system's reason" or "a clean-up
// line's name". Empty when it cannot print it.
std::string how_printed(const ToolTexts& texts, const std::string& quote);

#endif
