/*
 * Turns the result of a send into one sentence and writes its progress to a C stream, either as a
 * bar redrawn in place or as one line per finished file. For each file, fileStarted() notes the
 * time and name, blockSent() updates the byte count, and fileSent() moves those bytes into the
 * running total that the bar's rate is based on. outcome() comes last and ends a bar still on the
 * line.
 */
#include "transfer/TerminalOutput.h"

#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <platform/DisplayText.h>

namespace {

// Text ids of the string table.
constexpr int kTextSent = 202; // "Update data has been sent."
constexpr int kTextCannotOpen = 901; // "Unable to open the file: "
// Has no space at its end, unlike the text for 901, so what is appended to it must bring its own.
constexpr int kTextCannotSend = 902; // "Unable to download data to the printer:"
constexpr int kTextNotReady = 910; // "Unable to update firmware while printer is not ready."
constexpr int kBarWidth = 24;
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

QString fileOf(const SendOutcome& o)
{
    // The index counts from 0 and the text from 1: index 0 with a count of 3 reads "file 1 of 3".
    QString text = QStringLiteral("file %1 of %2").arg(o.fileIndex + 1).arg(o.fileCount);
    if (!o.filePath.isEmpty())
        text += QStringLiteral(" (%1)").arg(QFileInfo(o.filePath).fileName());
    return text;
}

QString reasonOf(int error)
{
    // An error of 0 gives an empty string, so callers can append the result without a test.
    return error ? QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(std::strerror(error))) : QString();
}

QString writeStep(const SendOutcome& o)
{
    switch (o.step) {
    case SendStep::WriteBlock:
        return QStringLiteral("a block of %1 was not taken").arg(fileOf(o));
    case SendStep::WriteTrailer:
        return QStringLiteral("the end mark after %1 was not taken").arg(fileOf(o));
    case SendStep::Tail:
        return QStringLiteral("a command after %1 was not taken").arg(fileOf(o));
    case SendStep::Finish:
        // Only a time-out is worded as a missing confirmation, because the data may have arrived;
        // any other error here means the printer did not take it all.
        if (o.error == ETIMEDOUT)
            return QStringLiteral("the printer did not confirm %1 within the send time-out").arg(fileOf(o));
        return QStringLiteral("the printer did not take all of %1").arg(fileOf(o));
    default:
        return QStringLiteral("writing %1 failed").arg(fileOf(o));
    }
}

QString formatBytes(double bytes)
{
    // 1536 gives "1.5 KiB". The unit is chosen before rounding, so 1048575 still reads "1024.0
    // KiB".
    if (bytes >= 1024.0 * 1024.0)
        return QString::number(bytes / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MiB");
    if (bytes >= 1024.0)
        return QString::number(bytes / 1024.0, 'f', 1) + QStringLiteral(" KiB");
    return QString::number(static_cast<qint64>(bytes)) + QStringLiteral(" B");
}

QString formatSeconds(double seconds)
{
    // Rounds before splitting into minutes and seconds, so 59.6 becomes "1:00" and not "0:60".
    const auto s = static_cast<qint64>(std::llround(seconds));
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

QString ShownText(const QString& text)
{
    return QString::fromStdString(platform::displayText(text.toStdString()));
}

// Only the printer's name leads the sentence, and the File cases leave it out because they concern
// the package on disk.
QString DescribeOutcome(const AppSettings& settings, const QString& printer, const SendOutcome& o)
{
    QString who = ShownText(printer) + QStringLiteral(": ");
    switch (o.failure) {
    case SendFailure::None:
        return who + LoadText(settings, kTextSent)
            + QStringLiteral(" (%1 file%2)").arg(o.fileCount).arg(o.fileCount == 1 ? "" : "s");
    case SendFailure::Connect:
        // A negative index means the failure belongs to no particular file, so none is named.
        return who + LoadText(settings, kTextCannotSend) + QStringLiteral(" cannot connect")
            + (o.fileIndex >= 0 ? QStringLiteral(" for ") + fileOf(o) : QString()) + reasonOf(o.error);
    case SendFailure::NotReady:
        // Without a status reading the state, class and code mean nothing, so they are not
        // printed.
        if (!o.statusRead)
            return who + LoadText(settings, kTextNotReady)
                + QStringLiteral(" (its status could not be read)");
        return who + LoadText(settings, kTextNotReady)
            + QStringLiteral(" (state %1, error class %2, code %3; not granted in prnflash.cfg)")
                  .arg(o.printerState)
                  .arg(o.errorClass)
                  .arg(o.errorCode);
    case SendFailure::File:
        if (o.step == SendStep::Package) {
            if (o.fileCount <= 0)
                return QStringLiteral("prnflash.cfg lists no firmware files (FwCount %1)").arg(o.fileCount);
            return QStringLiteral("prnflash.cfg lists %1 firmware files; a package holds at most %2")
                .arg(o.fileCount)
                .arg(kMaxFirmwareFiles);
        }
        // The path and problem are joined with + instead of passing through arg(), so a "%1"
        // inside them stays as it is.
        if (o.step == SendStep::VerifyFile)
            return LoadText(settings, kTextCannotOpen) + o.filePath + QStringLiteral(" (file ")
                + QString::number(o.fileIndex + 1) + QStringLiteral(" of ") + QString::number(o.fileCount)
                + QStringLiteral(", ") + o.fileProblem + u')';
        return LoadText(settings, kTextCannotOpen) + o.filePath
            + QStringLiteral(" (file %1 of %2%3)")
                  .arg(o.fileIndex + 1)
                  .arg(o.fileCount)
                  .arg(o.step == SendStep::ReadFile ? QStringLiteral(", read error") : QString())
            + reasonOf(o.error);
    case SendFailure::Write:
        return who + LoadText(settings, kTextCannotSend) + u' ' + writeStep(o) + reasonOf(o.error);
    }
    // The switch has no default, which lets a compiler warn about a new enumerator; this line
    // serves a value outside the listed ones.
    return who;
}

TerminalOutput::TerminalOutput(std::FILE* stream, Style style, const AppSettings& settings)
    : m_stream(stream)
    , m_style(style)
    , m_settings(settings)
{
}

void TerminalOutput::write(const QString& text)
{
    // A null stream silences the output, while the callers still keep their counters.
    if (!m_stream)
        return;
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), m_stream);
    // The bar ends without a newline, so a buffered stream would hold it back unless flushed.
    std::fflush(m_stream);
}

void TerminalOutput::fileStarted(int, int, const QString& path, uint64_t)
{
    m_fileStart = Clock::now();
    m_fileName = QFileInfo(path).fileName();
    m_fileBytes = 0;
}

void TerminalOutput::blockSent(int index, int count, uint64_t sent, uint64_t, int percent)
{
    // The value is the file's running total, so it replaces the old one instead of being added.
    m_fileBytes = sent;
    if (m_style == Style::Bar)
        drawBar(index, count, percent, false);
}

void TerminalOutput::drawBar(int index, int count, int percent, bool force)
{
    const auto now = Clock::now();
    // A changed percentage is drawn at once; an unchanged one waits 100 ms, so that small blocks
    // do not flood the terminal.
    if (!force && percent == m_lastPercent && now - m_lastDraw < kRedrawEvery)
        return;
    m_lastDraw = now;
    m_lastPercent = percent;
    const double seconds = std::chrono::duration<double>(now - m_start).count();
    const double bytes = static_cast<double>(m_doneBytes + m_fileBytes);
    // Clamping keeps both repeat counts from going negative. 50 % fills 12 of 24 cells and 99 %
    // fills 23, so the bar is full only at 100 %.
    const int filled = std::clamp(percent, 0, 100) * kBarWidth / 100;
    QString line = QStringLiteral("\rfile %1/%2 [%3%4] %5%")
                       .arg(index + 1)
                       .arg(count)
                       .arg(QString(filled, u'#'))
                       .arg(QString(kBarWidth - filled, u'.'))
                       .arg(percent, 3);
    // The rate is an average since m_start, and over a very short time it would be wild or divide
    // by zero.
    if (seconds > 0.2) {
        line += QStringLiteral("  %1/s").arg(formatBytes(bytes / seconds));
        // Scales the elapsed time: 30 s at 25 % gives 30 * 75 / 25 = 90 s, shown as "1:30". The
        // test for 0 also prevents a division by zero.
        if (percent > 0 && percent < 100)
            line += QStringLiteral("  %1 left").arg(formatSeconds(seconds * (100 - percent) / percent));
    }
    // The spaces cover up to three characters left over from a longer previous line.
    write(line + QStringLiteral("   "));
    m_barShown = true;
}

void TerminalOutput::fileSent(int index, int count, uint64_t size)
{
    // Both counters change together, or the next bar would count this file twice.
    m_doneBytes += size;
    m_fileBytes = 0;
    if (m_style == Style::Bar)
        return;
    const double seconds = std::chrono::duration<double>(Clock::now() - m_fileStart).count();
    write(QStringLiteral("prnflash: file %1 of %2 sent: %3, %4 bytes in %5 s\n")
              .arg(index + 1)
              .arg(count)
              .arg(m_fileName)
              .arg(size)
              .arg(seconds, 0, 'f', 1));
}

void TerminalOutput::outcome(const QString& printer, const SendOutcome& outcome)
{
    const QString text = QStringLiteral("prnflash: ") + DescribeOutcome(m_settings, printer, outcome);
    // The cursor still stands on the bar's line, so a newline goes first to keep the bar from
    // running into the message.
    write((m_barShown ? QStringLiteral("\n") : QString()) + text + u'\n');
    m_barShown = false;
}
