/*
 * Checks, through data tables, the Pipwell text rules in StringUtil and the way PipwellService
 * turns requests into lines and lines into callbacks. Every service test builds a fresh service
 * with freshService. That service is made from a recorder sharing the heard log, a memory socket
 * writing into wire, and a Qt lock. A test then drives it with sendCommand or a req call followed
 * by onLine calls. It reads back wire.written and heard->take(). One table drives a CommandFactory
 * command directly to see the CommandResult each reply line yields, with no service in between.
 */
#include "PipwellRecorder.h"
#include "MemoryPipwellSocket.h"
#include "push/pipwell/CommandFactory.h"
#include "push/pipwell/CommandResult.h"
#include "push/pipwell/ICommand.h"
#include "push/pipwell/PipwellQtLock.h"
#include "push/pipwell/PipwellService.h"
#include "push/pipwell/StringUtil.h"

#include <QtTest>
#include <limits>
#include <memory>

using Bytes = QList<QByteArray>;

// The wire format as tables: text rules, the request lines the program
// writes, how replies and notifications turn into callbacks. No network.
class TestPipwellWire : public QObject {
    Q_OBJECT

    std::shared_ptr<PipwellHeard> heard;
    // Shared with the memory socket through a pointer, so each request line the service writes
    // shows up in wire.written.
    MemoryPipwellSocket::State wire;
    std::unique_ptr<PipwellService> service;

    // Gives each row an unused service, log and wire, so nothing pending or heard carries over
    // from an earlier row.
    void freshService()
    {
        // The old service goes first because its socket holds a pointer into wire, which is
        // replaced two lines down.
        service.reset();
        heard = std::make_shared<PipwellHeard>();
        wire = MemoryPipwellSocket::State();
        // The recorder holds the same heard as the test, so every callback the service makes can
        // be read back with heard->take().
        service = std::make_unique<PipwellService>(new PipwellRecorder(heard), new MemoryPipwellSocket(&wire),
                                                   new PipwellQtLock);
        // Requests are only sent on a connected service; the address and port go no further than
        // the memory socket.
        QVERIFY(service->connectToServer("127.0.0.1", 1));
    }

private slots:
    // Separators are never merged: "a  b" gives "a", "" and "b". Empty text gives one empty token,
    // and a trailing blank gives a trailing empty token.
    void split_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<char>("separator");
        QTest::addColumn<Bytes>("tokens");
        QTest::newRow("two blanks") << QByteArray("a  b") << ' ' << Bytes{"a", "", "b"};
        QTest::newRow("empty") << QByteArray() << ' ' << Bytes{""};
        QTest::newRow("trailing blank") << QByteArray("a ") << ' ' << Bytes{"a", ""};
        QTest::newRow("source") << QByteArray("u@c@x") << '@' << Bytes{"u", "c", "x"};
        QTest::newRow("no separator") << QByteArray("u") << '@' << Bytes{"u"};
    }
    // Asserts split appends to the list it is given rather than clearing it.
    void split()
    {
        QFETCH(QByteArray, text);
        QFETCH(char, separator);
        QFETCH(Bytes, tokens);
        // Starts with one element so any clearing of the output would show.
        Bytes out{"kept"};
        StringUtil::instance()->split(text, separator, out);
        QCOMPARE(out, Bytes{"kept"} + tokens);
    }

    // join starts at the given index: index 1 of {"a","b","","c"} skips "a", and the empty element
    // still costs a separator, giving "b  c". An index equal to the size gives an empty result,
    // and the separator may be several bytes.
    void joinFromIndex()
    {
        const StringUtil* util = StringUtil::instance();
        QCOMPARE(util->join({"a", "b", "", "c"}, " ", 1), QByteArray("b  c"));
        QCOMPARE(util->join({"a", "b"}, " ", 2), QByteArray());
        QCOMPARE(util->join({"a", "b"}, "--", 0), QByteArray("a--b"));
    }

    // Blank, backslash, tab, LF and CR get two-byte escapes; form feed, vertical tab, ':' and '@'
    // pass through unchanged.
    void escapes_data()
    {
        QTest::addColumn<QByteArray>("plain");
        QTest::addColumn<QByteArray>("escaped");
        QTest::newRow("blank and backslash") << QByteArray("a b\\c") << QByteArray("a\\sb\\\\c");
        QTest::newRow("controls") << QByteArray("\t\n\r") << QByteArray("\\t\\n\\r");
        // Built with an explicit length of 4 so the row holds exactly those four bytes.
        QTest::newRow("others raw") << QByteArray("\f\v:@", 4) << QByteArray("\f\v:@", 4);
    }
    // Each row is checked both ways, so for these bytes unescape undoes escape exactly.
    void escapes()
    {
        QFETCH(QByteArray, plain);
        QFETCH(QByteArray, escaped);
        QCOMPARE(StringUtil::instance()->escape(plain), escaped);
        QCOMPARE(StringUtil::instance()->unescape(escaped), plain);
    }

    // For input escape never makes: an unknown escape such as "\q" loses both bytes, and a
    // backslash at the very end is kept. In "\\\\s" the pair is read first and gives one
    // backslash, so the following s stays a plain s.
    void unescapeOddInput_data()
    {
        QTest::addColumn<QByteArray>("field");
        QTest::addColumn<QByteArray>("plain");
        QTest::newRow("unknown escape dropped") << QByteArray("x\\qy") << QByteArray("xy");
        QTest::newRow("lone trailing backslash") << QByteArray("ab\\") << QByteArray("ab\\");
        QTest::newRow("only a backslash") << QByteArray("\\") << QByteArray("\\");
        QTest::newRow("escaped backslash then s") << QByteArray("\\\\s") << QByteArray("\\s");
    }
    void unescapeOddInput()
    {
        QFETCH(QByteArray, field);
        QFETCH(QByteArray, plain);
        QCOMPARE(StringUtil::instance()->unescape(field), plain);
    }

    // toNumber skips leading white space, takes one optional sign, then reads digits up to the
    // first other byte; "7x" gives 7. No digits at all, or a sign alone, gives 0. Values outside
    // int are clamped to its limits, even for 400 nines.
    void numbers_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("number");
        QTest::newRow("plain") << QByteArray("42") << 42;
        QTest::newRow("trailing bytes") << QByteArray("7x") << 7;
        QTest::newRow("no digits") << QByteArray("x") << 0;
        QTest::newRow("empty") << QByteArray() << 0;
        QTest::newRow("sign and white space") << QByteArray("\t\v-2") << -2;
        QTest::newRow("plus") << QByteArray("+12") << 12;
        QTest::newRow("sign alone") << QByteArray("-") << 0;
        QTest::newRow("beyond int32") << QByteArray("99999999999") << std::numeric_limits<int>::max();
        QTest::newRow("below int32") << QByteArray("-99999999999") << std::numeric_limits<int>::min();
        QTest::newRow("int32 min") << QByteArray("-2147483648") << std::numeric_limits<int>::min();
        QTest::newRow("far beyond") << QByteArray(400, '9') << std::numeric_limits<int>::max();
    }
    void numbers()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, number);
        QCOMPARE(StringUtil::instance()->toNumber(text), number);
    }

    // Tokens in, the line written (with its LF) or nothing.
    void requestLines_data()
    {
        // A USER needs exactly seven tokens: word, user, user key, channel, channel key, nickname
        // and a last field. An empty user is written as "guest", and a non-empty key follows its
        // name after ':'. The nickname is escaped, so its LF becomes "\n". A CR, LF or NUL
        // anywhere else refuses the request, and a lower-case word is unknown.
        QTest::addColumn<Bytes>("tokens");
        QTest::addColumn<QByteArray>("line");
        const QByteArray none;
        QTest::newRow("USER") << Bytes{"USER", "u1", "", "c1", "", "a b", "p1"} << QByteArray("USER u1@c1 a\\sb p1\n");
        QTest::newRow("USER guest") << Bytes{"USER", "", "", "c1", "", "n", "p"} << QByteArray("USER guest@c1 n p\n");
        QTest::newRow("USER keys") << Bytes{"USER", "u", "uk", "c", "ck", "n", "p"}
                                   << QByteArray("USER u:uk@c:ck n p\n");
        QTest::newRow("USER 6 tokens") << Bytes{"USER", "u", "", "c", "", "n"} << none;
        QTest::newRow("USER 8 tokens") << Bytes{"USER", "u", "", "c", "", "n", "p", "x"} << none;
        QTest::newRow("user lower case") << Bytes{"user", "u", "", "c", "", "n", "p"} << none;
        QTest::newRow("USER LF in user") << Bytes{"USER", "u\n", "", "c", "", "n", "p"} << none;
        QTest::newRow("USER CR in channel key") << Bytes{"USER", "u", "", "c", "k\r", "n", "p"} << none;
        QTest::newRow("USER LF in nickname escaped") << Bytes{"USER", "u", "", "c", "", "a\nb", "p"}
                                                     << QByteArray("USER u@c a\\nb p\n");
        QTest::newRow("USER NUL in nickname") << Bytes{"USER", "u", "", "c", "", QByteArray("a\0b", 3), "p"} << none;
        // SET needs at least three tokens. Values of TITLE and NICKNAME are escaped, and only the
        // first value is escaped. Other keys go out raw, so an LF in them refuses the request.
        QTest::newRow("SET TITLE") << Bytes{"SET", "TITLE", "a b", "c", "d"} << QByteArray("SET TITLE a\\sb c d\n");
        QTest::newRow("SET NICKNAME") << Bytes{"SET", "NICKNAME", "a\\b"} << QByteArray("SET NICKNAME a\\\\b\n");
        QTest::newRow("SET X raw") << Bytes{"SET", "X", "a\\b"} << QByteArray("SET X a\\b\n");
        QTest::newRow("SET X LF") << Bytes{"SET", "X", "a\nb"} << none;
        QTest::newRow("SET TITLE LF escaped") << Bytes{"SET", "TITLE", "a\nb"} << QByteArray("SET TITLE a\\nb\n");
        QTest::newRow("SET too short") << Bytes{"SET", "X"} << none;
        // GET takes exactly two tokens, MSG four, WHO two with its argument escaped, and KICK,
        // PERM and REPORT three. DELNMSG needs at least one argument. PING drops any arguments.
        QTest::newRow("GET") << Bytes{"GET", "k"} << QByteArray("GET k\n");
        QTest::newRow("GET 3 tokens") << Bytes{"GET", "k", "l"} << none;
        QTest::newRow("MSG") << Bytes{"MSG", "a", "b", "c"} << QByteArray("MSG a b c\n");
        QTest::newRow("MSG 3 tokens") << Bytes{"MSG", "a", "b"} << none;
        QTest::newRow("WHO") << Bytes{"WHO", "a b"} << QByteArray("WHO a\\sb\n");
        QTest::newRow("WHO alone") << Bytes{"WHO"} << none;
        QTest::newRow("KICK") << Bytes{"KICK", "x", "TRUE"} << QByteArray("KICK x TRUE\n");
        QTest::newRow("KICK 2 tokens") << Bytes{"KICK", "x"} << none;
        QTest::newRow("DELNMSG alone") << Bytes{"DELNMSG"} << none;
        QTest::newRow("DELNMSG") << Bytes{"DELNMSG", "1", "2"} << QByteArray("DELNMSG 1 2\n");
        QTest::newRow("DELNMSG LF") << Bytes{"DELNMSG", "1", "2\n"} << none;
        QTest::newRow("PING") << Bytes{"PING"} << QByteArray("PING\n");
        QTest::newRow("PING x") << Bytes{"PING", "x"} << QByteArray("PING\n");
        QTest::newRow("PERM") << Bytes{"PERM", "a", "b"} << QByteArray("PERM a b\n");
        QTest::newRow("PERM 2 tokens") << Bytes{"PERM", "a"} << none;
        QTest::newRow("REPORT") << Bytes{"REPORT", "a", "b"} << QByteArray("REPORT a b\n");
        QTest::newRow("REPORT NUL") << Bytes{"REPORT", "a", QByteArray("\0", 1)} << none;
        // An empty token list and a word the service does not know are both refused.
        QTest::newRow("no tokens") << Bytes{} << none;
        QTest::newRow("unknown word") << Bytes{"OPEN", "x"} << none;
    }
    // The wire is read first, then the probe line tells whether the request became pending.
    void requestLines()
    {
        QFETCH(Bytes, tokens);
        QFETCH(QByteArray, line);
        freshService();
        service->sendCommand(tokens);
        QCOMPARE(wire.written, line.isEmpty() ? Bytes() : Bytes{line});
        // A request refused is neither queued nor reported.
        QVERIFY(heard->take().isEmpty());
        // No request accepts a 999. A pending request therefore answers with
        // onNotExpectedResponseError naming its word, while a service with nothing pending reports
        // onProtocolError.
        service->onLine("999");
        QCOMPARE(heard->take(), line.isEmpty() ? Bytes{"onProtocolError"} : Bytes{"onNotExpectedResponseError:" + tokens.first()});
    }

    // A request, its reply lines, the callbacks heard; whether the request
    // is finished shows in what a further line meets.
    void replies_data()
    {
        // A 210 line of three tokens starts the user list, and each 211 of five tokens adds to it.
        // The 200 of five tokens ends the USER and reports the CONTAINER count of listed users.
        QTest::addColumn<Bytes>("request");
        QTest::addColumn<Bytes>("replies");
        QTest::addColumn<Bytes>("heard");
        QTest::addColumn<bool>("finished");
        const Bytes user{"USER", "u", "", "c", "", "n", "p"};
        QTest::newRow("USER with users") << user << Bytes{"210 a b", "211 u1 a\\sb x y", "211 u2 c d e", "200 me n\\sm p q"}
                                         << Bytes{"onReqUser::::CONTAINER2"} << true;
        // A second 210 starts the list again, so only the one 211 after it is counted.
        QTest::newRow("USER second 210") << user << Bytes{"210 a b", "211 u1 n x y", "210 a b", "211 u2 n x y", "200 me n p q"}
                                         << Bytes{"onReqUser::::CONTAINER1"} << true;
        QTest::newRow("USER alone") << user << Bytes{"200 me n p q"} << Bytes{"onReqUser::::CONTAINER0"} << true;
        // A 211 or 200 with other than five tokens, or a 210 with other than three, ends the
        // request as not expected.
        QTest::newRow("USER 211 of 4") << user << Bytes{"210 a b", "211 u1 n x"}
                                       << Bytes{"onNotExpectedResponseError:USER"} << true;
        QTest::newRow("USER 211 of 6") << user << Bytes{"211 u1 n x y z"} << Bytes{"onNotExpectedResponseError:USER"} << true;
        QTest::newRow("USER 200 of 4") << user << Bytes{"200 me n p"} << Bytes{"onNotExpectedResponseError:USER"} << true;
        QTest::newRow("USER 210 of 2") << user << Bytes{"210 a"} << Bytes{"onNotExpectedResponseError:USER"} << true;
        // Refusal codes each have their own USER callback and finish the request.
        QTest::newRow("USER 412 busy") << user << Bytes{"412 busy"} << Bytes{"onReqUserOverCount"} << true;
        QTest::newRow("USER 411") << user << Bytes{"411"} << Bytes{"onReqUserTempServerError"} << true;
        QTest::newRow("USER 511") << user << Bytes{"511"} << Bytes{"onReqUserDuplicate"} << true;
        QTest::newRow("USER 513") << user << Bytes{"513 x y"} << Bytes{"onReqUserNotMatchCHKey"} << true;
        QTest::newRow("USER 514") << user << Bytes{"514"} << Bytes{"onReqUserNotMatchUserKey"} << true;
        QTest::newRow("USER 515") << user << Bytes{"515"} << Bytes{"onReqUserKicked"} << true;
        // "2000" and an empty line are not read as any known code and are reported as PARSE_ERROR.
        QTest::newRow("USER 2000 ok") << user << Bytes{"2000 ok"} << Bytes{"onNotExpectedResponseError:PARSE_ERROR"} << true;
        QTest::newRow("USER blank line") << user << Bytes{""} << Bytes{"onNotExpectedResponseError:PARSE_ERROR"} << true;
        // A 500 ends the request even after list lines have been taken.
        QTest::newRow("USER 500 after users") << user << Bytes{"210 a b", "211 u n x y", "500"}
                                              << Bytes{"onNotExpectedServerError"} << true;
        // Lines of a list without its 200 report nothing and leave the USER pending.
        QTest::newRow("USER pending") << user << Bytes{"210 a b", "211 u n x y"} << Bytes{} << false;
        // Codes 501 to 504 have general callbacks whatever request is pending.
        QTest::newRow("PING 501") << Bytes{"PING"} << Bytes{"501"} << Bytes{"onProtocolError"} << true;
        QTest::newRow("PING 502") << Bytes{"PING"} << Bytes{"502"} << Bytes{"onNoChannel"} << true;
        QTest::newRow("PING 503") << Bytes{"PING"} << Bytes{"503"} << Bytes{"onNoUser"} << true;
        QTest::newRow("PING 504") << Bytes{"PING"} << Bytes{"504"} << Bytes{"onNoAuth"} << true;
        // A PING accepts a 200 with extra tokens.
        QTest::newRow("PING 200 x") << Bytes{"PING"} << Bytes{"200 x"} << Bytes{"onReqPing"} << true;
        QTest::newRow("PING 210") << Bytes{"PING"} << Bytes{"210 a b"} << Bytes{"onNotExpectedResponseError:PING"} << true;
        QTest::newRow("GET 200 a") << Bytes{"GET", "k"} << Bytes{"200 a"} << Bytes{"onNotExpectedResponseError:GET"} << true;
        // The GET value reaches the callback still escaped, and a 200 needs three tokens.
        QTest::newRow("GET 200 a b") << Bytes{"GET", "k"} << Bytes{"200 a\\sb c"} << Bytes{"onReqGet:k:a\\sb,c"} << true;
        // A WHO counts its 211 lines, and a bare 200 ends it, even with no list.
        QTest::newRow("WHO") << Bytes{"WHO", "x"} << Bytes{"211 u n x y", "211 v n x y", "200"}
                             << Bytes{"onReqWho::CONTAINER2"} << true;
        QTest::newRow("WHO empty") << Bytes{"WHO", "x"} << Bytes{"200"} << Bytes{"onReqWho::CONTAINER0"} << true;
        QTest::newRow("WHO 210") << Bytes{"WHO", "x"} << Bytes{"210 a b"} << Bytes{"onNotExpectedResponseError:WHO"} << true;
        QTest::newRow("SET") << Bytes{"SET", "X", "v"} << Bytes{"200 any thing"} << Bytes{"onReqSet:X"} << true;
        // A 511 is a refusal for MSG but not expected for REPORT, and a 412 is not expected for
        // MSG.
        QTest::newRow("MSG 200") << Bytes{"MSG", "a", "b", "c"} << Bytes{"200"} << Bytes{"onReqMsg"} << true;
        QTest::newRow("MSG 511") << Bytes{"MSG", "a", "b", "c"} << Bytes{"511"} << Bytes{"onReqMsgOverCount"} << true;
        QTest::newRow("MSG 412") << Bytes{"MSG", "a", "b", "c"} << Bytes{"412"} << Bytes{"onNotExpectedResponseError:MSG"} << true;
        QTest::newRow("KICK") << Bytes{"KICK", "x", "TRUE"} << Bytes{"200"} << Bytes{"onReqKick"} << true;
        QTest::newRow("DELNMSG") << Bytes{"DELNMSG", "1"} << Bytes{"200"} << Bytes{"onReqDelNMsg"} << true;
        QTest::newRow("PERM") << Bytes{"PERM", "a", "b"} << Bytes{"200"} << Bytes{"onReqPerm"} << true;
        QTest::newRow("REPORT") << Bytes{"REPORT", "a", "b"} << Bytes{"200"} << Bytes{"onReqReport"} << true;
        QTest::newRow("REPORT 511") << Bytes{"REPORT", "a", "b"} << Bytes{"511"} << Bytes{"onNotExpectedResponseError:REPORT"} << true;
        // With nothing pending, any reply line, success or error code, is a protocol error.
        QTest::newRow("nothing pending") << Bytes{} << Bytes{"200"} << Bytes{"onProtocolError"} << true;
        QTest::newRow("nothing pending 503") << Bytes{} << Bytes{"503"} << Bytes{"onProtocolError"} << true;
    }
    // The fetched local heard hides the member of the same name, hence this->heard below.
    void replies()
    {
        QFETCH(Bytes, request);
        QFETCH(Bytes, replies);
        QFETCH(Bytes, heard);
        QFETCH(bool, finished);
        freshService();
        // A row with an empty request sends nothing, to test replies with no request pending.
        if (!request.isEmpty())
            service->sendCommand(request);
        for (const QByteArray& line : replies)
            service->onLine(line);
        QCOMPARE(this->heard->take(), heard);
        // Same probe as in requestLines: it tells a finished request from one still pending.
        service->onLine("999");
        QCOMPARE(this->heard->take(),
                 finished ? Bytes{"onProtocolError"} : Bytes{"onNotExpectedResponseError:" + request.first()});
    }

    // Same lines as the "USER with users" row, checked field by field. The 200 fills the own user
    // with its nickname unescaped ("n\sm" to "n m"), and each 211 adds a user in arrival order.
    void userRecords()
    {
        freshService();
        service->reqUser("u", "", "c", "", "n", "p");
        for (const char* line : {"210 a b", "211 u1 a\\sb x y", "211 u2 c d e", "200 me n\\sm p q"})
            service->onLine(line);
        QCOMPARE(heard->ownUser.id(), QByteArray("me"));
        QCOMPARE(heard->ownUser.nickname(), QByteArray("n m"));
        QCOMPARE(heard->ownUser.extra1(), QByteArray("p"));
        QCOMPARE(heard->ownUser.extra2(), QByteArray("q"));
        QCOMPARE(heard->users.size(), 2);
        QCOMPARE(heard->users.at(0).nickname(), QByteArray("a b"));
        QCOMPARE(heard->users.at(1).id(), QByteArray("u2"));
        QCOMPARE(heard->users.at(1).extra2(), QByteArray("e"));
    }

    // What each request tells the service, line by line.
    void commandResults_data()
    {
        // One result per reply line: MoreLines while a list goes on, Finished on the closing 200,
        // FinishedWithError on a refusal code and NotExpected on a wrong token count.
        QTest::addColumn<Bytes>("request");
        QTest::addColumn<Bytes>("replies");
        QTest::addColumn<QList<int>>("results");
        using R = CommandResult;
        QTest::newRow("USER") << Bytes{"USER", "u", "", "c", "", "n", "p"} << Bytes{"210 a b", "211 u n x y", "200 me n p q"}
                              << QList<int>{R::MoreLines, R::MoreLines, R::Finished};
        QTest::newRow("USER refused") << Bytes{"USER", "u", "", "c", "", "n", "p"} << Bytes{"515"}
                                      << QList<int>{R::FinishedWithError};
        QTest::newRow("WHO") << Bytes{"WHO", "x"} << Bytes{"211 u n x y", "200"} << QList<int>{R::MoreLines, R::Finished};
        QTest::newRow("GET short") << Bytes{"GET", "k"} << Bytes{"200 a"} << QList<int>{R::NotExpected};
        QTest::newRow("MSG 511") << Bytes{"MSG", "a", "b", "c"} << Bytes{"511"} << QList<int>{R::FinishedWithError};
    }
    // No service or socket here; each line is split on blanks and handed straight to the command.
    void commandResults()
    {
        QFETCH(Bytes, request);
        QFETCH(Bytes, replies);
        QFETCH(QList<int>, results);
        auto heard = std::make_shared<PipwellHeard>();
        PipwellRecorder client(heard);
        // The command is owned here; QVERIFY checks the factory accepted the request before it is
        // used.
        const std::unique_ptr<ICommand> command(CommandFactory(&client).createCommand(request));
        QVERIFY(command);
        QList<int> out;
        for (const QByteArray& line : replies)
            out << command->onResponse(line.split(' '));
        QCOMPARE(out, results);
    }

    // A notification line in, the one callback out.
    void notifications_data()
    {
        // A line starts with ':', a source and a word. An unknown or lower-case word, or too few
        // arguments, gives onNotInitNotify with the line after its colon. The source is split at
        // '@' into user and channel, and parts after the second are dropped.
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("heard");
        QTest::newRow("colon alone") << QByteArray(":") << QByteArray("onNotInitNotify:");
        QTest::newRow("no word") << QByteArray(":X") << QByteArray("onNotInitNotify:X");
        QTest::newRow("word in lower case") << QByteArray(":X set k v") << QByteArray("onNotInitNotify:X set k v");
        QTest::newRow("unknown word") << QByteArray(":S OPEN x") << QByteArray("onNotInitNotify:S OPEN x");
        // Only the exact "true" counts as true, so "True" gives 0. Four arguments are too few.
        QTest::newRow("JOIN") << QByteArray(":S JOIN 7 a\\sb c d true") << QByteArray("onJoin:7:S:a b:c:d:1");
        QTest::newRow("JOIN True") << QByteArray(":S JOIN 7 a\\sb c d True") << QByteArray("onJoin:7:S:a b:c:d:0");
        QTest::newRow("JOIN 4 args") << QByteArray(":S JOIN 7 a c d") << QByteArray("onNotInitNotify:S JOIN 7 a c d");
        // A NICKNAME value is unescaped, another key's value is passed raw, and arguments after
        // the value are dropped.
        QTest::newRow("SET NICKNAME") << QByteArray(":u@c SET NICKNAME a\\sb") << QByteArray("onSet:u:c:NICKNAME:a b");
        QTest::newRow("SET X raw") << QByteArray(":u SET X a\\sb") << QByteArray("onSet:u::X:a\\sb");
        QTest::newRow("SET extra ignored") << QByteArray(":u@c@d SET TITLE x y z") << QByteArray("onSet:u:c:TITLE:x");
        QTest::newRow("SET 1 arg") << QByteArray(":u SET X") << QByteArray("onNotInitNotify:u SET X");
        // SYSMSG hands on the rest of the line byte for byte, double and leading blanks included.
        QTest::newRow("SYSMSG empty") << QByteArray(":S SYSMSG") << QByteArray("onSysmsg:");
        QTest::newRow("SYSMSG two blanks") << QByteArray(":S SYSMSG a  b") << QByteArray("onSysmsg:a  b");
        QTest::newRow("SYSMSG leading blank") << QByteArray(":S SYSMSG  a") << QByteArray("onSysmsg: a");
        QTest::newRow("EOEH") << QByteArray(":S EOEH") << QByteArray("onEOEH");
        QTest::newRow("EOEH args") << QByteArray(":S EOEH 1 2") << QByteArray("onEOEH");
        // The NMSG number goes through toNumber, so "x" gives 0. The arguments after the second
        // are joined with blanks.
        QTest::newRow("NMSG") << QByteArray(":S NMSG x y z w") << QByteArray("onNmsg:S:0:y:z w");
        QTest::newRow("NMSG number") << QByteArray(":S NMSG 12 y") << QByteArray("onNmsg:S:12:y:");
        QTest::newRow("NMSG 1 arg") << QByteArray(":S NMSG 12") << QByteArray("onNotInitNotify:S NMSG 12");
        QTest::newRow("MSG HIST") << QByteArray(":S MSG HIST") << QByteArray("onMsg:S:HIST:");
        QTest::newRow("MSG SYNC") << QByteArray(":S MSG SYNC H DAV") << QByteArray("onMsg:S:SYNC:H DAV");
        QTest::newRow("MSG alone") << QByteArray(":S MSG") << QByteArray("onNotInitNotify:S MSG");
        QTest::newRow("DELNMSG alone") << QByteArray(":S DELNMSG") << QByteArray("onNotInitNotify:S DELNMSG");
        // DELNMSG reports the count of its arguments.
        QTest::newRow("DELNMSG") << QByteArray(":S DELNMSG 4 5") << QByteArray("onDelNmsg:S::CONTAINER2");
        // PART takes exactly one argument, read by toNumber and so clamped to int.
        QTest::newRow("PART 2 args") << QByteArray(":S PART 3 4") << QByteArray("onNotInitNotify:S PART 3 4");
        QTest::newRow("PART negative") << QByteArray(":S PART -2") << QByteArray("onPart:-2:S");
        QTest::newRow("PART beyond int32") << QByteArray(":S PART 4294967297") << QByteArray("onPart:2147483647:S");
        QTest::newRow("PART below int32") << QByteArray(":S PART -4294967297") << QByteArray("onPart:-2147483648:S");
        QTest::newRow("PART 7x") << QByteArray(":S PART 7x") << QByteArray("onPart:7:S");
        QTest::newRow("PERM") << QByteArray(":a@b@c PERM x y\\sz w") << QByteArray("onPerm:a:b:x:y z:w");
        QTest::newRow("PERM 2 args") << QByteArray(":a PERM x y") << QByteArray("onNotInitNotify:a PERM x y");
        QTest::newRow("REPORT 3 args") << QByteArray(":u REPORT a b c") << QByteArray("onNotInitNotify:u REPORT a b c");
        // REPORT needs at least four arguments; the first three are passed and the rest only
        // counted, giving 2 for "d e".
        QTest::newRow("REPORT") << QByteArray(":u@c REPORT a b c d e") << QByteArray("onReport:u:c:a:b:c:2");
        QTest::newRow("KICK") << QByteArray(":S KICK a b\\sc") << QByteArray("onKick:S:a:b c");
        QTest::newRow("KICK 1 arg") << QByteArray(":S KICK a") << QByteArray("onNotInitNotify:S KICK a");
        // An unknown escape loses both its bytes, as in unescape.
        QTest::newRow("bad escape") << QByteArray(":S KICK a b\\qc") << QByteArray("onKick:S:a:bc");
    }
    // A PING is made pending first so the closing "200" shows whether the notification disturbed
    // it.
    void notifications()
    {
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, heard);
        freshService();
        service->reqPing();
        service->onLine(line);
        // Notifications leave the pending request alone.
        service->onLine("200");
        QCOMPARE(this->heard->take(), (Bytes{heard, "onReqPing"}));
    }
};

// Runs the tests without a GUI application; the moc include is needed because the Q_OBJECT class
// is declared in this file.
QTEST_GUILESS_MAIN(TestPipwellWire)
#include "tst_pipwellwire.moc"
