/*
 * Builds one node for each listed process, links the nodes by parent pid and keeps the chosen
 * root's subtree in `pids`, ready for signalling. Subtrees can later be cut from `pids`, while the
 * nodes and their links stay until the destructor deletes them.
 */
#include "processtree.h"

#include "processnode.h"
#include "procinfo.h"
#include "syscalls.h"

#include <QSet>

#include <csignal>

ProcessTree::ProcessTree() = default;

ProcessTree::ProcessTree(int rootPid)
{
    const QList<int> all = allPids(false);
    for (int pid : all) {
        if (!m_nodes.contains(pid))
            m_nodes.insert(pid, new ProcessNode(pid));
    }
    ProcessNode *root = nullptr;
    // A second pass, because attach() links only to a parent that is already in the table.
    for (int pid : all) {
        ProcessNode *node = m_nodes.value(pid);
        node->attach(m_nodes);
        if (pid == rootPid)
            root = node;
    }
    // A root that was not listed leaves `pids` empty.
    if (root)
        subtreePids(root);
}

ProcessTree::~ProcessTree()
{
    qDeleteAll(m_nodes);
}

QList<ProcessNode *> ProcessTree::preOrder(ProcessNode *node) const
{
    QList<ProcessNode *> order;
    QSet<ProcessNode *> visited;
    QList<ProcessNode *> stack { node };
    while (!stack.isEmpty()) {
        ProcessNode *current = stack.takeLast();
        if (visited.contains(current))
            continue;
        visited.insert(current);
        order.append(current);
        const QList<ProcessNode *> children = current->children();
        // Pushed last to first, so that the first child is popped next.
        for (int i = children.size() - 1; i >= 0; --i)
            stack.append(children.at(i));
    }
    return order;
}

void ProcessTree::subtreePids(ProcessNode *node)
{
    // Each node goes to the front in pre-order, so the list ends up reversed: children first.
    QList<int> subtree;
    // For root 10 with children 11 and 12, and 13 below 11, the pre-order 10, 11, 13, 12 is stored
    // as 12, 13, 11, 10.
    const QList<ProcessNode *> order = preOrder(node);
    subtree.reserve(order.size() + pids.size());
    for (int i = order.size() - 1; i >= 0; --i)
        subtree.append(order.at(i)->pid());
    subtree.append(pids);
    pids = subtree;
}

void ProcessTree::removeSubtree(ProcessNode *node)
{
    QSet<int> removed;
    for (const ProcessNode *member : preOrder(node))
        removed.insert(member->pid());
    QList<int> kept;
    for (int pid : qAsConst(pids)) {
        if (!removed.contains(pid))
            kept.append(pid);
    }
    pids = kept;
}

void ProcessTree::removeSubtreesMatching(const QString &text)
{
    // Looks at the whole snapshot, not just the root's subtree: a matching ancestor of the root
    // takes the root and its descendants out of `pids`.
    for (auto it = m_nodes.cbegin(); it != m_nodes.cend(); ++it) {
        if (processCmdline(it.key()).contains(text, Qt::CaseSensitive))
            removeSubtree(it.value());
    }
}

void ProcessTree::signalPids(const QList<int> &pids, int signal, bool raiseOnSelf)
{
    const int self = sc_getpid();
    bool selfListed = false;
    for (int pid : pids) {
        // kill() reads pids <= 0 as whole process groups or every process.
        if (pid <= 0)
            continue;
        if (pid == self)
            selfListed = true;
        else
            sc_kill(pid, signal);
    }
    // Comes last because the signal may end this process before the other pids have had theirs.
    if (selfListed && raiseOnSelf)
        raise(signal);
}
