// What the person at the terminal sees while prnflash sends: a progress bar
// when stderr is a terminal, one line per file sent otherwise, and one line
// with the outcome in words. Exit codes and progress messages are unaffected.
#pragma once

#include "transfer/SendCore.h"

#include <QString>
#include <chrono>
#include <config/AppSettings.h>
#include <cstdio>

// Text from outside (a printer's name or address, a target as given) as a
// person sees it: control characters and line-reordering marks written out
// (platform::displayText).
QString ShownText(const QString& text);

// The outcome in words, in the configured language where a text exists:
// which printer (shown as ShownText), what happened, which file, which step.
QString DescribeOutcome(const AppSettings& settings, const QString& printer, const SendOutcome& outcome);

class TerminalOutput
{
public:
    enum class Style {
        Bar, // redrawn in place (a terminal)
        Lines, // one line per file (a log)
    };
    TerminalOutput(std::FILE* stream, Style style, const AppSettings& settings);

    void fileStarted(int index, int count, const QString& path, uint64_t size);
    void blockSent(int index, int count, uint64_t sent, uint64_t size, int percent);
    void fileSent(int index, int count, uint64_t size);
    void outcome(const QString& printer, const SendOutcome& outcome);
    // A line of its own about the package, before anything is sent.
    void note(const QString& text) { write(QStringLiteral("prnflash: ") + text + u'\n'); }

private:
    using Clock = std::chrono::steady_clock;
    void write(const QString& text);
    void drawBar(int index, int count, int percent, bool force);

    std::FILE* m_stream;
    Style m_style;
    const AppSettings& m_settings;
    Clock::time_point m_start = Clock::now();
    Clock::time_point m_fileStart = m_start;
    Clock::time_point m_lastDraw {};
    QString m_fileName;
    uint64_t m_doneBytes = 0; // of the files already sent
    uint64_t m_fileBytes = 0; // of the current file so far
    int m_lastPercent = -1;
    bool m_barShown = false;
};
