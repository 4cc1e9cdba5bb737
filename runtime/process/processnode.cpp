/*
 * Links processes into a tree: attach() looks up the parent's pid and records the link in both
 * nodes.
 */
#include "processnode.h"

#include "procinfo.h"

ProcessNode::ProcessNode(int pid)
    : m_pid(pid)
{ }

void ProcessNode::addChild(ProcessNode *child)
{
    m_children.append(child);
}

void ProcessNode::attach(const QMap<int, ProcessNode *> &nodes)
{
    const int parentId = parentPid(m_pid);
    // Without this test the node would become its own child.
    if (parentId == m_pid)
        return;
    ProcessNode *parentNode = nodes.value(parentId, nullptr);
    if (!parentNode)
        return;
    m_parent = parentNode;
    parentNode->addChild(this);
}
