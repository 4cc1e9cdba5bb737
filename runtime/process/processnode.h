#pragma once

#include <QList>
#include <QMap>

// One process of a ProcessTree snapshot; the tree owns every node.
class ProcessNode
{
public:
    explicit ProcessNode(int pid);

    int pid() const { return m_pid; }
    ProcessNode *parent() const { return m_parent; }
    QList<ProcessNode *> children() const { return m_children; }

    void addChild(ProcessNode *child);
    // Links the node to the node of its parent process when the table holds one.
    void attach(const QMap<int, ProcessNode *> &nodes);

private:
    int m_pid;
    ProcessNode *m_parent = nullptr;
    QList<ProcessNode *> m_children;
};
