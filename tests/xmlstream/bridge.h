#pragma once

#include "xmlstreambridge.h"

// The abstract rest of the bridge, as an embedding program would supply it.
class Bridge : public XmlStreamBridge
{
public:
    using XmlStreamBridge::XmlStreamBridge;
    bool isOpen() override { return stream() && stream()->isOpen(); }
    void sendAllQueuedMessages() override
    {
        if (stream())
            stream()->sendAllQueuedMessages();
    }
    void replenishQuota(int quota) override
    {
        if (stream())
            stream()->replenishQuota(quota);
    }
};
