// Feeds arbitrary bytes to both frame readers, whole and cut into pieces whose sizes come from
// the input itself: the frames, the junk reports and the initial data must not depend on the
// cutting.
#include "pxmlreader.h"
#include "xmlreader.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <cstdint>
#include <cstdlib>

namespace {

// Shared by both readers in feed, which clears it before each one and copies it afterwards.
QStringList s_debugMessages;

// Messages of other types are dropped, so they neither count as junk reports nor get printed.
void collectDebug(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtDebugMsg)
        s_debugMessages << text;
}

struct Outcome
{
    QStringList xmlMessages;
    QStringList xmlJunk;
    // Joined from all signals, because the cutting may change how many signals carry the same
    // bytes.
    QByteArray initialData;
    QStringList pxmlMessages;
    QStringList pxmlJunk;

    bool operator==(const Outcome &other) const
    {
        return xmlMessages == other.xmlMessages && xmlJunk == other.xmlJunk
            && initialData == other.initialData && pxmlMessages == other.pxmlMessages
            && pxmlJunk == other.pxmlJunk;
    }
};

Outcome feed(const QList<QByteArray> &pieces)
{
    Outcome outcome;
    {
        XmlReader reader;
        QObject::connect(&reader, &XmlReader::initialData,
            [&outcome](const QByteArray &bytes) { outcome.initialData += bytes; });
        s_debugMessages.clear();
        for (const QByteArray &piece : pieces) {
            reader.putBytes(piece);
            // One piece can complete several frames, so the reader is drained after each. Null
            // messages are left out of the comparison.
            while (reader.hasMessage()) {
                const QString message = reader.nextMessage();
                if (!message.isNull())
                    outcome.xmlMessages << message;
            }
        }
        outcome.xmlJunk = s_debugMessages;
    }
    {
        PXmlReader reader;
        QObject::connect(&reader, &PXmlReader::getXml,
            [&outcome](const QString &message) { outcome.pxmlMessages << message; });
        s_debugMessages.clear();
        for (const QByteArray &piece : pieces)
            reader.putData(piece);
        outcome.pxmlJunk = s_debugMessages;
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A static local, so the handler is installed on the first input and stays for all later ones.
    static const QtMessageHandler installed = qInstallMessageHandler(collectDebug);
    Q_UNUSED(installed)
    if (size < 1)
        return 0;
    // The first byte says how many of the next bytes are piece sizes.
    const size_t sizeCount = qMin<size_t>(data[0] % 16, size - 1);
    const uint8_t *sizes = data + 1;
    const QByteArray input(
        reinterpret_cast<const char *>(data + 1 + sizeCount), int(size - 1 - sizeCount));

    QList<QByteArray> pieces;
    int position = 0;
    for (size_t i = 0; position < input.size(); ++i) {
        // Lengths run from 1 to 256 and the sizes repeat in turn; without sizes each piece is one
        // byte. First byte 18 gives 18 % 16 = 2 sizes; with sizes 2 and 0, "abcde" becomes "abc",
        // "d" and "e", as mid cuts the last one short. Empty input gives no pieces, while the
        // whole run gets one empty piece.
        const int length = sizeCount ? 1 + sizes[i % sizeCount] : 1;
        pieces << input.mid(position, length);
        position += length;
    }
    // abort is what makes the fuzzer record the input as a failure.
    if (!(feed({ input }) == feed(pieces)))
        std::abort();
    return 0;
}
