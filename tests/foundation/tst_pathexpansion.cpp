/*
 * Checks three free functions on path strings: one tells whether a path holds anything to expand,
 * one resolves a leading tilde, and one also replaces environment variables and trims the ends.
 * Each _data method fills a table, and the method with the same base name runs once per row. The
 * methods that expand set HOME and the other variables through a ScopedEnvironment first, so the
 * expected texts can be spelled out. The last test pins how the order of the environment entries
 * shapes the result.
 */
#include "helpers/scopedenvironment.h"
#include "pathexpansion.h"

#include <QtTest>

#include <pwd.h>

class TestPathExpansion : public QObject
{
    Q_OBJECT

private slots:
    void needsExpansion_data();
    void needsExpansion();
    void expandTilde_data();
    void expandTilde();
    void expandPath_data();
    void expandPath();
    void laterEntriesExpandEarlierValues();
};

void TestPathExpansion::needsExpansion_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("expected");
    QTest::newRow("percent") << "a%b" << true;
    QTest::newRow("dollar") << "$HOME" << true;
    QTest::newRow("leading tilde") << "~x" << true;
    QTest::newRow("plain") << "/opt/a" << false;
    // A tilde counts only as the first character, whereas the percent sign above is found in the
    // middle of the path.
    QTest::newRow("inner tilde") << "x/~" << false;
    QTest::newRow("empty") << "" << false;
}

void TestPathExpansion::needsExpansion()
{
    QFETCH(QString, path);
    QFETCH(bool, expected);
    // The :: is needed because the test method of the same name hides the global function.
    QCOMPARE(::needsExpansion(path), expected);
}

void TestPathExpansion::expandTilde_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    const struct passwd *root = getpwnam("root");
    // getpwnam() returns static storage, so the directory is copied at once.
    const QString rootHome = root ? QString::fromLocal8Bit(root->pw_dir) : QString();

    QTest::newRow("tilde alone") << "~"
                                 << "/h";
    QTest::newRow("own home") << "~/x"
                              << "/h/x";
    // A blank ends the user name just as a slash does. The name is empty here, so /h replaces the
    // tilde alone and " x" stays.
    QTest::newRow("blank ends the user") << "~ x"
                                         << "/h x";
    QTest::newRow("other user") << "~root/x" << rootHome + "/x";
    QTest::newRow("other user alone") << "~root" << rootHome;
    QTest::newRow("unknown user") << "~nosuchuser-tavel/x"
                                  << "~nosuchuser-tavel/x";
    QTest::newRow("tilde inside") << "x/~"
                                  << "x/~";
    QTest::newRow("no dollar expansion") << "~/$HOME"
                                         << "/h/$HOME";
}

void TestPathExpansion::expandTilde()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    ScopedEnvironment env;
    env.set("HOME", "/h");
    QCOMPARE(::expandTilde(path), expected);
}

void TestPathExpansion::expandPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain name") << "$HOME/a"
                                << "/h/a";
    QTest::newRow("braced name") << "${HOME}/a"
                                 << "/h/a";
    // Names are matched whole: replacing just the $HOME part would give /hDIR/a.
    QTest::newRow("longer unknown name") << "$HOMEDIR/a"
                                         << "$HOMEDIR/a";
    QTest::newRow("underscore continues the name") << "$HOME_X"
                                                   << "$HOME_X";
    QTest::newRow("unknown braced") << "${HOMEDIR}/a"
                                    << "${HOMEDIR}/a";
    QTest::newRow("trimmed") << "  $HOME  "
                             << "/h";
    QTest::newRow("twice") << "$HOME:${HOME}"
                           << "/h:/h";
    // In a regular expression replacement \1 would refer to a captured group, so the value has to
    // go in as plain text.
    QTest::newRow("value taken literally") << "$TAVEL_TST_LITERAL/x"
                                           << "a\\1b$&/x";
    QTest::newRow("value naming itself") << "$TAVEL_TST_SELF"
                                         << "$TAVEL_TST_SELF";
    // The tilde gives /h and the variable another /h behind the slash. The double slash is kept.
    QTest::newRow("tilde first") << "~/$HOME"
                                 << "/h//h";
    QTest::newRow("no variables") << " 100% "
                                  << "100%";
}

void TestPathExpansion::expandPath()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    ScopedEnvironment env;
    env.set("HOME", "/h");
    // The rows for unknown names only hold if the caller's environment does not define them.
    env.unset("HOMEDIR");
    env.unset("HOME_X");
    env.set("TAVEL_TST_LITERAL", "a\\1b$&");
    env.set("TAVEL_TST_SELF", "$TAVEL_TST_SELF");
    QCOMPARE(::expandPath(path), expected);
}

void TestPathExpansion::laterEntriesExpandEarlierValues()
{
    ScopedEnvironment env;
    // New variables are appended to the environment, so FIRST comes before SECOND.
    env.unset("TAVEL_TST_FIRST");
    env.unset("TAVEL_TST_SECOND");
    env.unset("TAVEL_TST_THIRD");
    // The order of these three calls decides the order of the entries, and both results below
    // depend on it.
    env.set("TAVEL_TST_FIRST", "$TAVEL_TST_SECOND/y");
    env.set("TAVEL_TST_SECOND", "x");
    env.set("TAVEL_TST_THIRD", "$TAVEL_TST_FIRST");
    // FIRST's entry turns the path into $TAVEL_TST_SECOND/y, and SECOND's later entry turns that
    // into x/y.
    QCOMPARE(::expandPath(QStringLiteral("$TAVEL_TST_FIRST")), QStringLiteral("x/y"));
    // FIRST's entry has gone by when THIRD's value brings in its name.
    QCOMPARE(::expandPath(QStringLiteral("$TAVEL_TST_THIRD")), QStringLiteral("$TAVEL_TST_FIRST"));
}

QTEST_GUILESS_MAIN(TestPathExpansion)
#include "tst_pathexpansion.moc"
