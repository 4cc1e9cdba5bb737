/*
 * Checks that a Bridge passes traffic, quota settings, signals and error texts between its user
 * and the inner XmlStream it wraps. Where traffic matters, an InternalXmlStream named far is
 * connected to inner as the opposite end, so a message crosses bridge, inner and far in turn. No
 * event loop is run: results are checked straight after each call, so delivery has to be
 * synchronous. The last test covers a bridge with no inner stream and one whose inner stream is
 * deleted.
 */
#include "bridge.h"
#include "internalxmlstream.h"

#include <QSignalSpy>
#include <QtTest>

class XmlStreamBridgeTest : public QObject
{
    Q_OBJECT

private slots:
    void receivedOnInnerThenBridge();
    void limitedSendingChargesInner();
    void everySignalForwarded();
    void errorTexts();
    void withoutInnerStream();
};

void XmlStreamBridgeTest::receivedOnInnerThenBridge()
{
    InternalXmlStream inner(QStringLiteral("inner"));
    InternalXmlStream far(QStringLiteral("far"));
    QVERIFY(inner.connectTo(&far));
    QStringList order;
    // Qt calls slots in the order they were connected. Connecting before the bridge exists puts
    // this slot ahead of any connection the bridge makes to inner, so moving it below the bridge
    // could reverse the recorded order.
    connect(&inner, &XmlStream::receiveMessage, this, [&order] { order << "inner"; });
    Bridge bridge(QStringLiteral("bridge"), &inner);
    connect(&bridge, &XmlStream::receiveMessage, this, [&order] { order << "bridge"; });
    far.sendMessage(QStringLiteral("<m/>"));
    QCOMPARE(order, QStringList({ "inner", "bridge" }));

    QStringList atFar;
    connect(&far, &XmlStream::receiveMessage, this,
        [&atFar](const QString &message) { atFar << message; });
    bridge.sendMessage(QStringLiteral("<out/>"));
    QCOMPARE(atFar, QStringList { "<out/>" });
    QVERIFY(bridge.sync());
}

void XmlStreamBridgeTest::limitedSendingChargesInner()
{
    InternalXmlStream inner(QStringLiteral("inner"));
    InternalXmlStream far(QStringLiteral("far"));
    QVERIFY(inner.connectTo(&far));
    Bridge bridge(QStringLiteral("bridge"), &inner);
    QSignalSpy exceeded(&bridge, &XmlStream::quotaExceeded);
    QSignalSpy needs(&far, &XmlStream::quotaNeedsReplenishing);
    // The message does not fit the quota at this point, so it waits in the queue of inner. The
    // bridge reports quotaExceeded, and far is told that the quota needs replenishing.
    bridge.sendQuotaLimitedMessage(QStringLiteral("<a/>"), true);
    QCOMPARE(exceeded.count(), 1);
    QCOMPARE(needs.count(), 1);
    QVERIFY(inner.hasQueuedMessages());
    bridge.setQuantum(9);
    QCOMPARE(inner.quantum(), 9);
    // The new quota releases the queued message, whose 4 characters are charged to inner at once:
    // 20 - 4 = 16.
    bridge.setQuota(20);
    QCOMPARE(inner.quota(), 16);
    QVERIFY(!inner.hasQueuedMessages());
}

void XmlStreamBridgeTest::everySignalForwarded()
{
    InternalXmlStream inner(QStringLiteral("inner"));
    Bridge bridge(QStringLiteral("bridge"));
    // Attached through setStream() rather than the constructor, so this test covers the forwarding
    // set up on that path.
    bridge.setStream(&inner);
    QStringList seen;
    const QMetaObject *meta = &XmlStream::staticMetaObject;
    // Starting at methodOffset() leaves out what XmlStream inherits, such as destroyed() from
    // QObject.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() != QMetaMethod::Signal)
            continue;
        const QByteArray name = method.name();
        QSignalSpy *spy = new QSignalSpy(&bridge, method);
        spy->setParent(nullptr);
        const QList<QVariant> none;
        // Each signal is emitted on inner by name, with an argument chosen from its first
        // parameter: none, an int, or else a string. A signal of another shape needs a branch of
        // its own here.
        if (method.parameterCount() == 0)
            QMetaObject::invokeMethod(&inner, name.constData(), Qt::DirectConnection);
        else if (method.parameterType(0) == QMetaType::Int)
            QMetaObject::invokeMethod(
                &inner, name.constData(), Qt::DirectConnection, Q_ARG(int, 4));
        else
            QMetaObject::invokeMethod(&inner, name.constData(), Qt::DirectConnection,
                Q_ARG(QString, QStringLiteral("<x/>")));
        // Exactly one emission counts; a signal forwarded twice is left out just like one that is
        // not forwarded.
        if (spy->count() == 1)
            seen << QString::fromLatin1(name);
        delete spy;
    }
    // The names follow the declaration order in XmlStream, so reordering its signals or adding a
    // forwarded one means updating this list.
    QCOMPARE(seen,
        QStringList({ "firstMessageReceived", "receiveMessage", "sentAllQueuedMessages",
            "quotaExceeded", "quotaReplenished", "quotaNeedsReplenishing", "connected",
            "disconnected", "disconnectedEarly", "error" }));
}

void XmlStreamBridgeTest::errorTexts()
{
    InternalXmlStream inner(QStringLiteral("inner"));
    Bridge bridge(QStringLiteral("bridge"), &inner);
    QVERIFY(bridge.errorString().isNull());
    // The bridge shows the text of inner until it has one of its own, which then takes precedence.
    inner.setErrorString(QStringLiteral("inner text"));
    QCOMPARE(bridge.errorString(), QStringLiteral("inner text"));
    bridge.setErrorString(QStringLiteral("own text"));
    QCOMPARE(bridge.errorString(), QStringLiteral("own text"));
}

void XmlStreamBridgeTest::withoutInnerStream()
{
    Bridge bridge(QStringLiteral("bridge"));
    QVERIFY(bridge.errorString().isNull());
    bridge.sendMessage(QStringLiteral("<m/>"));
    bridge.sendQuotaLimitedMessage(QStringLiteral("<m/>"), true);
    bridge.setQuota(3);
    bridge.close();
    // With nothing to wait for, sync() counts as successful although the bridge is not open.
    QVERIFY(bridge.sync());
    QVERIFY(!bridge.isOpen());

    // An inner stream that goes away leaves the bridge inert, not dangling.
    auto *inner = new InternalXmlStream(QStringLiteral("inner"));
    bridge.setStream(inner);
    delete inner;
    // The bridge must notice the deletion by itself, as nobody calls setStream() again before the
    // calls below.
    QVERIFY(!bridge.stream());
    bridge.sendMessage(QStringLiteral("<m/>"));
    bridge.flush();
    bridge.close();
}

QTEST_GUILESS_MAIN(XmlStreamBridgeTest)
#include "tst_xmlstreambridge.moc"
