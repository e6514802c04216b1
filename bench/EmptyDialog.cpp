// The reference for the wizard's start: a Qt Widgets program that shows one
// empty dialog and says so on stderr when the dialog is first painted. With
// --text the dialog holds one line of text (which sets up the fonts).
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QVBoxLayout>
#include <cstdio>
#include <cstring>

namespace {

class EmptyDialog : public QDialog
{
protected:
    void paintEvent(QPaintEvent* event) override
    {
        QDialog::paintEvent(event);
        if (!m_said) {
            m_said = true;
            std::fputs("dialog shown\n", stderr);
            std::fflush(stderr);
        }
    }

private:
    bool m_said = false;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    EmptyDialog dialog;
    dialog.setWindowTitle(QStringLiteral("Empty"));
    if (argc > 1 && std::strcmp(argv[1], "--text") == 0)
        (new QVBoxLayout(&dialog))
            ->addWidget(new QLabel(QStringLiteral("Please select the language"), &dialog));
    return dialog.exec();
}
