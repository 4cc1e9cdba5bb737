#pragma once

#include <QList>
#include <QMap>
#include <QString>

class ProcessNode;

// A snapshot of the parent links of every process in /proc and the subtree of one root in
// `pids`: each process before its parent, the root last.
class ProcessTree
{
public:
    ProcessTree();
    explicit ProcessTree(int rootPid);
    ~ProcessTree();
    ProcessTree(const ProcessTree &) = delete;
    ProcessTree &operator=(const ProcessTree &) = delete;

    // Drops the subtree of every process whose command line contains the text.
    void removeSubtreesMatching(const QString &text);
    void subtreePids(ProcessNode *node);
    void removeSubtree(ProcessNode *node);

    // The own process only by raise(), last, and only when raiseOnSelf; pids <= 0 are skipped.
    static void signalPids(const QList<int> &pids, int signal, bool raiseOnSelf);

    QList<int> pids;

private:
    // Pre-order from the node; a parent cycle (pid reuse during the snapshot) is walked once.
    QList<ProcessNode *> preOrder(ProcessNode *node) const;

    QMap<int, ProcessNode *> m_nodes;
};
