#pragma once

#include <QByteArray>
#include <QString>

class ZOTRingBuffer;

// The frame every message travels in over a byte channel: start tag, UTF-8 text, end tag, with
// no length, escaping or separator.
namespace XmlFrame {

constexpr char startTag[] = "<ZOT_MESSAGE>";
constexpr char endTag[] = "</ZOT_MESSAGE>";
constexpr int startTagLength = 13;
constexpr int endTagLength = 14;
// Up to this many stray bytes before a start tag vanish without a word.
constexpr int silentJunkLength = 13;
// Bytes a reader holds after the last complete frame: a peer cannot make it hold more.
constexpr int maximumHeldBytes = 64 * 1024 * 1024;

// The tags as byte arrays, for searching the held bytes.
const QByteArray &startTagBytes();
const QByteArray &endTagBytes();

// Builds the frame of the message in bytes, reusing their storage.
void frame(const QString &message, QByteArray &bytes);
// True when the payload of a frame built by frame() holds an end tag, which would end the frame
// early.
bool payloadHoldsEndTag(const QByteArray &frame);
// The text stops before the first NUL; an empty payload gives an empty, not a null, text.
QString decodePayload(const char *payload, int length);
// Position of the first start tag the ring holds, or -1.
int startTagPosition(const ZOTRingBuffer &ring);
// Removes the payload that the ring holds at its front and returns its text, without a copy of
// the bytes when they lie in one piece.
QString takePayload(ZOTRingBuffer &ring, int length);
void reportJunk(const QByteArray &junk);

} // namespace XmlFrame
