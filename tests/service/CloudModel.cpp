/*
 * Keeps an in-memory drive for several accounts behind one recursive mutex. Every node lives in
 * one map keyed by id, and each file points at its current entry in a shared, append-only list of
 * stored versions. An account sees the tree under its own root, plus the shared folders it has
 * joined, which are kept as mounts with their own parent and name. Public methods lock, check,
 * change nodes and then call note() or appendHistory(), so that every account that saw or sees an
 * item gets its own history entry. Name lookups use a per-folder index of case-folded names, which
 * placeChild, nameChild and unnameChild keep in step. Because the mutex is recursive, locked
 * methods such as upload, remove and seedFolder can be called from inside other locked ones.
 */
#include "service/CloudModel.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <algorithm>
#include <functional>

namespace {

using Lock = QMutexLocker<QRecursiveMutex>;

QDateTime now()
{
    const QDateTime time = QDateTime::currentDateTime();
    // Drops the milliseconds, so a time of 12:00:00.734 becomes 12:00:00.000 and stored times
    // always have whole seconds.
    return time.addMSecs(-time.time().msec());
}

QString sha1Hex(const QByteArray& content)
{
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex());
}

// A success result carries only the id and, for files, the revision.
CloudResult done(const QString& id, const QString& revision = QString())
{
    CloudResult result;
    result.id = id;
    result.revision = revision;
    return result;
}

// Names equal without regard to case have the same key: each code point
// folded on its own, as the comparison does.
QString foldedName(const QString& name)
{
    // Converting to UCS-4 first makes a surrogate pair fold as one code point rather than as two
    // halves.
    QList<uint> points = name.toUcs4();
    for (uint& point : points)
        point = QChar::toCaseFolded(char32_t(point));
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), points.size());
}

// note() keeps these four codes even for an account that did not see the item before. Any other
// code is replaced there by the creation code for such an account.
bool isCreation(const QString& acttype)
{
    return acttype == "EF0" || acttype == "EF2" || acttype == "ED0" || acttype == "ED2";
}

} // namespace

CloudModel::CloudModel() = default;

// The split is at the last dot. "a.tar.gz" gives "a.tar" and "gz". "README" and "notes." keep the
// whole name as the base with an empty extension. ".bashrc" gives an empty base and the extension
// "bashrc".
void CloudModel::splitFileName(const QString& name, QString& base, QString& extension)
{
    const int dot = name.lastIndexOf('.');
    if (dot < 0 || dot == name.size() - 1) {
        base = name;
        extension.clear();
    } else {
        base = name.left(dot);
        extension = name.mid(dot + 1);
    }
}

bool CloudModel::wildcardMatch(const QString& pattern, const QString& text, Qt::CaseSensitivity cs)
{
    // Every character is escaped first, then each escaped '*' becomes ".*". The anchored pattern
    // must match the whole text, so "*.tmp" matches "a.tmp" but not "a.tmp.bak". Every other
    // character, '?' included, matches only itself.
    const QString re = QRegularExpression::escape(pattern).replace(QLatin1String("\\*"), QLatin1String(".*"));
    return QRegularExpression(QRegularExpression::anchoredPattern(re),
                              cs == Qt::CaseInsensitive ? QRegularExpression::CaseInsensitiveOption
                                                        : QRegularExpression::NoPatternOption)
        .match(text)
        .hasMatch();
}

// ---- accounts, devices, rules ----

CloudModel::Account CloudModel::addAccount(const QString& loginId, const QString& password,
                                           const QString& name)
{
    Lock lock(&mutex);
    AccountData data;
    data.info.loginId = loginId;
    data.info.password = password;
    data.info.name = name.isEmpty() ? loginId : name;
    // The number counts the accounts made before this one: the first account gets DK7000001 and
    // the second DK7000002.
    data.info.diskId = QStringLiteral("DK%1").arg(7000001 + accounts.size());
    // Each account gets a fresh root folder with no parent. ownerOf() finds the account by
    // matching a top-most node against rootId.
    data.info.rootId = makeNode(QString(), QString(), true);
    data.info.pushPort = pushPort;
    // History ids below this floor predate the account. historyAfter() refuses an afterId below it
    // with 518.
    data.historyFloor = nextHistory;
    accounts.append(data);
    // Account is the account's index in the list. Accounts are only ever appended, so an index
    // stays valid.
    return Account(accounts.size() - 1);
}

// The port is stored both for accounts added later and for every existing account.
void CloudModel::setPushPort(int port)
{
    Lock lock(&mutex);
    pushPort = port;
    for (AccountData& data : accounts)
        data.info.pushPort = port;
}

std::optional<CloudModel::Account> CloudModel::accountByLogin(const QString& loginId) const
{
    Lock lock(&mutex);
    for (int i = 0; i < accounts.size(); ++i) {
        // If several accounts share a login id, the first one added is returned.
        if (accounts.at(i).info.loginId == loginId)
            return i;
    }
    return std::nullopt;
}

int CloudModel::accountCount() const
{
    Lock lock(&mutex);
    return int(accounts.size());
}

CloudModel::AccountInfo CloudModel::account(Account account) const
{
    Lock lock(&mutex);
    // account must be a valid index. QList::at does no bounds recovery.
    return accounts.at(account).info;
}

void CloudModel::setAccount(Account account, const AccountInfo& info)
{
    Lock lock(&mutex);
    // Whatever the caller passes, the account's root id is kept. replaceRoot() is the only method
    // here that changes it.
    const QString rootId = accounts.at(account).info.rootId;
    accounts[account].info = info;
    accounts[account].info.rootId = rootId;
}

qint64 CloudModel::usedBytes(Account account) const
{
    Lock lock(&mutex);
    return accounts.at(account).used;
}

QString CloudModel::currentHistoryId(Account account) const
{
    Lock lock(&mutex);
    const AccountData& data = accounts.at(account);
    // This is the last entry's id, or the floor when the history is empty. For example, after
    // forgetHistory() at id 40, it gives "40".
    return QString::number(data.history.isEmpty() ? data.historyFloor : data.history.last().id);
}

QString CloudModel::addDevice(Account account, const QString& name, const QString& type)
{
    Lock lock(&mutex);
    Device device;
    // Device ids share nextItem with node ids, so a device number never equals the number of any
    // node made after it.
    device.id = QStringLiteral("PC%1").arg(++nextItem);
    device.name = name;
    device.type = type;
    accounts[account].devices.append(device);
    return device.id;
}

std::optional<CloudModel::Device> CloudModel::device(Account account, const QString& id) const
{
    Lock lock(&mutex);
    for (const Device& device : accounts.at(account).devices) {
        if (device.id == id)
            return device;
    }
    return std::nullopt;
}

bool CloudModel::updateDevice(Account account, const Device& device)
{
    Lock lock(&mutex);
    for (Device& known : accounts[account].devices) {
        if (known.id == device.id) {
            known = device;
            return true;
        }
    }
    return false;
}

bool CloudModel::removeDevice(Account account, const QString& id)
{
    Lock lock(&mutex);
    // removeIf returns the number removed, so the result is true when at least one device had that
    // id.
    return accounts[account].devices.removeIf([&](const Device& d) { return d.id == id; }) > 0;
}

CloudModel::Limits CloudModel::limits() const
{
    Lock lock(&mutex);
    return rules;
}

void CloudModel::setLimits(const Limits& limits)
{
    Lock lock(&mutex);
    rules = limits;
}

void CloudModel::blockName(const QString& wildcard)
{
    Lock lock(&mutex);
    blockedNames << wildcard;
}

void CloudModel::misstateParent(const QString& id, const QString& parentId)
{
    Lock lock(&mutex);
    misstatedParents.insert(id, parentId);
}

void CloudModel::refuseContent(const QString& hash)
{
    Lock lock(&mutex);
    // Hashes are stored in lowercase. upload() and download() both compare lowercase hashes,
    // because storeContent lowercases any hash it is given.
    refusedHashes.insert(hash.toLower(), true);
}

bool CloudModel::isBlockedName(const QString& name) const
{
    Lock lock(&mutex);
    // A name is blocked when any stored pattern matches it, ignoring case.
    return std::any_of(blockedNames.cbegin(), blockedNames.cend(), [&](const QString& pattern) {
        return wildcardMatch(pattern, name, Qt::CaseInsensitive);
    });
}

bool CloudModel::asyncHistory() const
{
    Lock lock(&mutex);
    return async;
}

void CloudModel::setAsyncHistory(bool value)
{
    Lock lock(&mutex);
    async = value;
}

// ---- the tree as each account sees it ----

QString CloudModel::newId(bool isDir)
{
    // Ids are "d" for folders or "f" for files, followed by the shared counter. For example, after
    // the counter reaches 6 the next folder is "d7".
    return (isDir ? QStringLiteral("d") : QStringLiteral("f")) + QString::number(++nextItem);
}

QString CloudModel::makeNode(const QString& parentId, const QString& name, bool isDir)
{
    Node n;
    n.id = newId(isDir);
    n.parentId = parentId;
    n.name = name;
    n.isDir = isDir;
    n.modified = now();
    nodes.insert(n.id, n);
    // Roots have an empty parent, so they are placed in no children list and no name index.
    if (!parentId.isEmpty())
        placeChild(n.id, parentId);
    return n.id;
}

// Puts a live item last among a folder's children.
void CloudModel::placeChild(const QString& id, const QString& parentId)
{
    // placed takes a fresh, global, rising number. Appending to children keeps the folder's
    // listing in placing order, and liveChildNamed() sorts its candidates by this number.
    Node& n = nodes[id];
    n.parentId = parentId;
    n.placed = ++nextPlacing;
    nodes[parentId].children.append(id);
    nameChild(id);
}

// The parent's index by name holds its live children under their own names.
void CloudModel::nameChild(const QString& id)
{
    const Node& n = nodes[id];
    if (!n.parentId.isEmpty())
        nodes[n.parentId].named.insert(foldedName(n.name), id);
}

void CloudModel::unnameChild(const QString& id)
{
    const Node& n = nodes[id];
    // Removal uses the current parent and name, so it must run before either changes. rename() and
    // move() call it first.
    if (!n.parentId.isEmpty())
        nodes[n.parentId].named.remove(foldedName(n.name), id);
}

// A new current version of a file; its owner's usage follows.
void CloudModel::storeContent(const QString& fileId, const QByteArray& content, const QString& hash,
                              const QDateTime& modified)
{
    Node& n = nodes[fileId];
    // The usage change is the difference in size. A new file has version < 0 and counts from 0.
    // Overwriting a 100-byte file with 30 bytes adds -70.
    const qint64 before = n.version >= 0 ? stored.at(n.version).size : 0;
    CloudVersion version;
    version.fileId = fileId;
    version.revision = QString::number(++nextRevision);
    version.name = n.name;
    // A given hash is kept as is, lowercased, without being compared against the content. Only an
    // empty hash is computed here.
    version.hash = hash.isEmpty() ? sha1Hex(content) : hash.toLower();
    version.size = content.size();
    version.content = content;
    version.stored = modified.isValid() ? modified : now();
    // Versions are only appended, never removed, so every node's index into stored stays valid.
    // dropOldContent() only empties their content.
    stored.append(version);
    n.version = stored.size() - 1;
    addUsage(fileId, version.size - before);
}

void CloudModel::addUsage(const QString& id, qint64 bytes)
{
    // A node that is under no account's root, such as one below an old root after replaceRoot(),
    // changes no account's usage.
    if (const std::optional<Account> owner = ownerOf(id))
        accounts[*owner].used += bytes;
}

const CloudModel::Node* CloudModel::node(const QString& id) const
{
    const auto it = nodes.constFind(id);
    return it == nodes.cend() ? nullptr : &*it;
}

// A live item in the account's view; null when unknown, deleted or out of view.
const CloudModel::Node* CloudModel::liveNode(Account account, const QString& id) const
{
    const Node* n = node(id);
    // visible() follows parents only and does not look at deletion, so the deleted flag is checked
    // here as well.
    return n && !n->deleted && visible(account, id) ? n : nullptr;
}

// A live item other than the account's root; status says why not.
const CloudModel::Node* CloudModel::changeable(Account account, const QString& id, int& status) const
{
    const Node* n = liveNode(account, id);
    // The root itself gives 400. An unknown, deleted or out-of-view id gives 404.
    status = !n ? 404 : id == accounts.at(account).info.rootId ? 400 : 200;
    return status == 200 ? n : nullptr;
}

const CloudModel::Node* CloudModel::liveFolder(Account account, const QString& id) const
{
    const Node* n = liveNode(account, id);
    return n && n->isDir ? n : nullptr;
}

const CloudModel::Mount* CloudModel::mountOf(Account account, const QString& id) const
{
    for (const Mount& mount : mounts) {
        if (mount.account == account && mount.folderId == id)
            return &mount;
    }
    return nullptr;
}

CloudModel::Mount* CloudModel::mountOf(Account account, const QString& id)
{
    // The non-const overload reuses the const lookup. Casting away const is sound here because
    // this object is not const in this overload.
    return const_cast<Mount*>(std::as_const(*this).mountOf(account, id));
}

// A mounted share appears to the account under the mount's parent and name, not under the node's
// real ones.
QString CloudModel::viewParent(Account account, const QString& id) const
{
    if (const Mount* mount = mountOf(account, id))
        return mount->parentId;
    const Node* n = node(id);
    return n ? n->parentId : QString();
}

QString CloudModel::viewName(Account account, const QString& id) const
{
    if (const Mount* mount = mountOf(account, id))
        return mount->name;
    const Node* n = node(id);
    return n ? n->name : QString();
}

bool CloudModel::visible(Account account, const QString& id) const
{
    const QString& root = accounts.at(account).info.rootId;
    QString current = id;
    // The walk climbs view parents until it reaches the account's root. It stops at a missing
    // node: the empty parent of another account's root, or a purged id. The 100000-step cap ends
    // the loop if the parents ever form a cycle.
    for (int guard = 0; guard < 100000 && node(current); ++guard) {
        if (current == root)
            return true;
        current = viewParent(account, current);
    }
    return false;
}

QSet<CloudModel::Account> CloudModel::viewers(const QString& id) const
{
    QSet<Account> out;
    const Node* n = node(id);
    // A deleted or unknown node has no viewers, so the result is empty.
    for (int a = 0; n && !n->deleted && a < accounts.size(); ++a) {
        if (visible(a, id))
            out.insert(a);
    }
    return out;
}

std::optional<CloudModel::Account> CloudModel::ownerOf(const QString& id) const
{
    QString current = id;
    // Ownership follows real parents, not mounts. A share belongs to the account whose root is at
    // the top of its real chain, and a chain that ends at a replaced root has no owner.
    for (const Node* n = node(current); n; n = node(current)) {
        if (n->parentId.isEmpty())
            break;
        current = n->parentId;
    }
    for (int a = 0; a < accounts.size(); ++a) {
        if (accounts.at(a).info.rootId == current)
            return a;
    }
    return std::nullopt;
}

QString CloudModel::viewPath(Account account, const QString& id) const
{
    const QString& root = accounts.at(account).info.rootId;
    QStringList parts;
    // The root itself gives "/". Root › "a" › "b.txt" gives "/a/b.txt", with mounted folders shown
    // under their mount names.
    for (QString current = id; current != root && node(current); current = viewParent(account, current))
        parts.prepend(viewName(account, current));
    return '/' + parts.join('/');
}

QStringList CloudModel::viewChildren(Account account, const QString& folderId) const
{
    QStringList out;
    // The folder's own children include deleted ones. Mounts the account placed here are appended
    // after them.
    if (const Node* n = node(folderId))
        out = n->children;
    for (const Mount& mount : mounts) {
        if (mount.account == account && mount.parentId == folderId)
            out.append(mount.folderId);
    }
    return out;
}

// The first child named exactly so, else the last one named so in another
// case, in the order the folder lists them; only the few children whose
// names may match are looked at: the folder's own under that name (but those
// the account sees under a mount's name) and the mounts.
QString CloudModel::liveChildNamed(Account account, const QString& folderId, const QString& name) const
{
    QList<std::pair<qint64, QString>> candidates; // by the order of the listing
    if (const Node* folder = node(folderId)) {
        const auto named = folder->named.equal_range(foldedName(name));
        for (auto it = named.first; it != named.second; ++it) {
            // A child this account has joined as a mount shows elsewhere under the mount's name,
            // so it is not a candidate under its real name here.
            if (!mountOf(account, *it))
                candidates.append({node(*it)->placed, *it});
        }
    }
    for (int i = 0; i < mounts.size(); ++i) {
        const Mount& mount = mounts.at(i);
        const Node* mounted = node(mount.folderId);
        if (mount.account != account || !mounted)
            continue;
        // A mounted share whose real parent is this folder is added by its placing number whatever
        // its name, and viewName() below then judges its name.
        if (mounted->parentId == folderId)
            candidates.append({mounted->placed, mount.folderId});
        if (mount.parentId == folderId)
            candidates.append({nextPlacing + 1 + i, mount.folderId}); // after the folder's own
    }
    // The sort is stable, so candidates with equal order keep the order they were added in.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    QString caseVariant;
    for (const auto& [order, child] : std::as_const(candidates)) {
        if (node(child)->deleted)
            continue;
        const QString childName = viewName(account, child);
        if (childName == name)
            return child;
        // An exact match returns at once. Among case variants, each later one replaces the
        // earlier, so the last in listing order is returned.
        if (childName.compare(name, Qt::CaseInsensitive) == 0)
            caseVariant = child;
    }
    return caseVariant;
}

bool CloudModel::inSubtree(const QString& id, const QString& ancestorId) const
{
    // Only real parents are followed, and an id counts as being in its own subtree.
    for (const Node* n = node(id); n; n = node(n->parentId)) {
        if (n->id == ancestorId)
            return true;
    }
    return false;
}

int CloudModel::depth(Account account, const QString& id) const
{
    int d = 0;
    const QString& root = accounts.at(account).info.rootId;
    // Counts view-parent steps up to the root: the root is 0 and its child is 1.
    for (QString current = id; current != root && node(current); current = viewParent(account, current))
        ++d;
    return d;
}

int CloudModel::height(const QString& id) const
{
    int h = 0;
    // An empty folder or a file-only folder gives 0 or 1. A folder holding a folder that holds a
    // file gives 2. Deleted children are skipped.
    for (const QString& child : node(id)->children) {
        const Node* c = node(child);
        if (!c->deleted)
            h = std::max(h, 1 + (c->isDir ? height(child) : 0));
    }
    return h;
}

qint64 CloudModel::subtreeBytes(const QString& id) const
{
    const Node* n = node(id);
    // A deleted node counts 0, so a folder's sum covers only live descendants.
    if (n->deleted)
        return 0;
    if (!n->isDir)
        return stored.at(n->version).size;
    qint64 sum = 0;
    for (const QString& child : n->children)
        sum += subtreeBytes(child);
    return sum;
}

// Whether id may be placed under targetId with the name: 200 or the refusal.
int CloudModel::placeCheck(Account account, const QString& id, const QString& targetId,
                           const QString& name, Placing placing) const
{
    // The checks run in this order: the target must be a live folder (404), the name must be free
    // (409), the item must not go into itself (400), then the child limit (516) and the depth
    // limit (517).
    if (!liveFolder(account, targetId))
        return 404;
    const QString clash = liveChildNamed(account, targetId, name);
    // A move may meet itself under its own name, but a copy is refused on any clash.
    if (!clash.isEmpty() && (placing == Placing::Copy || clash != id))
        return 409;
    // The walk climbs from the target through the view. Meeting the item means the target lies
    // inside it.
    for (QString up = targetId; node(up); up = viewParent(account, up)) {
        if (up == id)
            return 400; // into itself
        if (up == accounts.at(account).info.rootId)
            break;
    }
    // A limit of zero or less means no limit. With maxChildren 3 and 3 live children already,
    // adding one more gives 516.
    if (rules.maxChildren > 0) {
        int live = 0;
        for (const QString& child : viewChildren(account, targetId))
            live += node(child)->deleted ? 0 : 1;
        if (live + 1 > rules.maxChildren)
            return 516;
    }
    const int below = node(id)->isDir ? height(id) : 0;
    // The check adds the target's depth, one for the item and the item's height. With maxDepth 3,
    // a target at depth 1 and a folder of height 1 give 3, which is not over the limit, so the
    // move is allowed.
    if (rules.maxDepth > 0 && depth(account, targetId) + 1 + below > rules.maxDepth)
        return 517;
    return 200;
}

CloudEntry CloudModel::entryFor(Account account, const Node& n) const
{
    CloudEntry e;
    e.id = n.id;
    // For ids set through misstateParent(), the stored parent is reported instead of the real view
    // parent.
    e.parentId = misstatedParents.value(n.id, viewParent(account, n.id));
    e.name = viewName(account, n.id);
    e.path = viewPath(account, n.id);
    e.isDir = n.isDir;
    e.deleted = n.deleted;
    e.disabled = n.disabled;
    e.modified = n.modified;
    if (!n.isDir) {
        const CloudVersion& v = stored.at(n.version);
        e.hash = v.hash;
        e.revision = v.revision;
        e.size = v.size;
    }
    // shareType 2 marks a share this account joined. 1 marks a folder the account owns and shares.
    // Otherwise the entry keeps its defaults.
    if (mountOf(account, n.id)) {
        e.shareType = 2;
        e.shareId = n.shareId;
    } else if (!n.shareId.isEmpty() && ownerOf(n.id) == account) {
        e.shareType = 1;
        e.shareId = n.shareId;
    }
    return e;
}

QString CloudModel::copyTree(const QString& id, const QString& parentId, const QString& name)
{
    // The source is copied by value because makeNode() inserts into the hash, which can move its
    // nodes.
    const Node source = *node(id);
    const QString copyId = makeNode(parentId, name, source.isDir);
    Node& copy = nodes[copyId];
    copy.modified = source.modified;
    copy.disabled = source.disabled;
    if (!source.isDir) {
        const CloudVersion v = stored.at(source.version);
        // The copy gets its own new version with the same content, hash and time. storeContent()
        // adds its size to the owner's usage.
        storeContent(copyId, v.content, v.hash, source.modified);
        return copyId;
    }
    for (const QString& child : source.children) {
        const Node* c = node(child);
        if (!c->deleted)
            copyTree(child, copyId, c->name);
    }
    return copyId;
}

void CloudModel::markDeleted(const QString& id)
{
    Node& n = nodes[id];
    // Only the first marking changes usage, the name index and the parent's deletedChildren count.
    // A zero count lets children() take its fast path.
    if (!n.deleted) {
        if (!n.isDir)
            addUsage(id, -stored.at(n.version).size);
        if (!n.parentId.isEmpty()) {
            unnameChild(id);
            ++nodes[n.parentId].deletedChildren;
        }
    }
    n.deleted = true;
    // All descendants are marked too. Those already deleted pass the guard without being
    // subtracted twice.
    for (const QString& child : n.children)
        markDeleted(child);
}

// ---- history ----

QVariantMap CloudModel::itemFields(Account account, const QString& id) const
{
    QVariantMap fields;
    const QString name = viewName(account, id);
    // Folders give folderid and foldername. Files give fileid, their name split at the last dot
    // ("report.pdf" gives "report" and "pdf") and the view parent as folderid.
    if (node(id)->isDir) {
        fields["folderid"] = id;
        fields["foldername"] = name;
    } else {
        QString base, extension;
        splitFileName(name, base, extension);
        fields["fileid"] = id;
        fields["filename"] = base;
        fields["extension"] = extension;
        fields["folderid"] = viewParent(account, id);
    }
    return fields;
}

void CloudModel::appendHistory(Account account, bool notice, QVariantMap fields)
{
    HistoryEntry entry;
    // One counter serves every account, so an account's ids rise but may have gaps.
    entry.id = ++nextHistory;
    entry.notice = notice;
    fields["histid"] = QString::number(entry.id);
    // Regular entries get taskyn "N" and the account's diskid unless one is given. Notices keep
    // exactly the fields passed in.
    if (!notice) {
        fields.insert("taskyn", "N");
        if (!fields.contains("diskid"))
            fields["diskid"] = accounts.at(account).info.diskId;
    }
    entry.fields = fields;
    AccountData& data = accounts[account];
    data.history.append(entry);
    // noticesUpTo[i] counts the notices among entries 0 to i. For example, plain, notice, plain
    // gives 0, 1, 1.
    data.noticesUpTo.append((data.noticesUpTo.isEmpty() ? 0 : data.noticesUpTo.last()) + (notice ? 1 : 0));
}

// One entry for every account that saw the item before or sees it now: the
// change itself where it stays in view, a deletion where it left the view,
// a creation where it came into view.
void CloudModel::note(const QString& id, const QSet<Account>& before, const QString& acttype,
                      const QVariantMap& extra)
{
    // before must be the viewers taken before the change, and after is taken now.
    const QSet<Account> after = viewers(id);
    const bool isDir = node(id)->isDir;
    for (int a = 0; a < accounts.size(); ++a) {
        const bool was = before.contains(a);
        const bool is = after.contains(a);
        if (!was && !is)
            continue;
        QString kind = acttype;
        // An account that lost sight of the item gets the deletion code, for example a member when
        // an item leaves a share. An account that newly sees it gets the creation code, unless the
        // code passed is already one of the four creation codes.
        if (was && !is)
            kind = isDir ? "ED4" : "EF4";
        else if (!was && !isCreation(acttype))
            kind = isDir ? "ED0" : "EF0";
        QVariantMap fields = itemFields(a, id);
        fields["acttype"] = kind;
        // A move entry also names the destination as this account sees it.
        if (kind == "EF3" || kind == "ED3")
            fields["tofolderid"] = viewParent(a, id);
        // The caller's extra fields go only on entries that kept the caller's code.
        if (kind == acttype) {
            for (auto it = extra.cbegin(); it != extra.cend(); ++it)
                fields.insert(it.key(), it.value());
        }
        appendHistory(a, false, fields);
    }
}

QList<CloudModel::HistoryEntry> CloudModel::history(Account account) const
{
    Lock lock(&mutex);
    return accounts.at(account).history;
}

int CloudModel::historyAfter(Account account, bool notice, const QString& afterId,
                             QList<HistoryEntry>& out, int limit, int* total) const
{
    Lock lock(&mutex);
    const AccountData& data = accounts.at(account);
    // An empty afterId starts from the beginning. Otherwise the id must parse (400) and must not
    // be below the floor (518).
    qint64 after = 0;
    if (!afterId.isEmpty()) {
        bool ok = false;
        after = afterId.toLongLong(&ok);
        if (!ok)
            return 400;
        if (after < data.historyFloor)
            return 518;
    }
    // Ids grow along the list: the entries after one are found by halving,
    // and those of a mode counted from the running count of notices.
    const auto first = std::upper_bound(data.history.cbegin(), data.history.cend(), after,
                                        [](qint64 id, const HistoryEntry& e) { return id < e.id; });
    // from is the index of the first entry with an id above after. For ids 5, 7, 9 and after = 7,
    // from is 2.
    const int from = int(first - data.history.cbegin());
    const int size = int(data.history.size());
    const int notices = (size > 0 ? data.noticesUpTo.last() : 0) - (from > 0 ? data.noticesUpTo.at(from - 1) : 0);
    if (total)
        *total = notice ? notices : size - from - notices;
    out.clear();
    // A negative limit means no limit. Entries of the other kind are scanned past but not counted
    // toward the limit.
    for (int i = from; i < size && (limit < 0 || out.size() < limit); ++i) {
        if (data.history.at(i).notice == notice)
            out.append(data.history.at(i));
    }
    return 200;
}

void CloudModel::addNotice(Account account, const QVariantMap& fields)
{
    Lock lock(&mutex);
    appendHistory(account, true, fields);
}

void CloudModel::addHistory(Account account, const QVariantMap& fields)
{
    Lock lock(&mutex);
    appendHistory(account, false, fields);
    // appendHistory() set taskyn to "N", so a taskyn given by the caller is restored on the new
    // entry.
    if (fields.contains("taskyn"))
        accounts[account].history.last().fields["taskyn"] = fields.value("taskyn");
}

void CloudModel::forgetHistory(Account account)
{
    Lock lock(&mutex);
    AccountData& data = accounts[account];
    // The floor becomes the current id, so passing that id is still accepted and later entries
    // follow it.
    data.historyFloor = currentHistoryId(account).toLongLong();
    data.history.clear();
    data.noticesUpTo.clear();
}

QString CloudModel::replaceRoot(Account account)
{
    Lock lock(&mutex);
    AccountData& data = accounts[account];
    // The old root and its nodes stay in the map but are out of this account's view. Usage
    // restarts at 0 and the history is kept.
    data.info.rootId = makeNode(QString(), QString(), true);
    data.used = 0;
    return data.info.rootId;
}

// ---- acting as a device ----

CloudResult CloudModel::createFolder(Account account, const QString& parentId, const QString& name)
{
    Lock lock(&mutex);
    if (!liveFolder(account, parentId))
        return CloudResult::failed(404);
    if (isBlockedName(name))
        return CloudResult::failed(411);
    // Asking for a folder that is there already hands that folder back.
    const QString existing = liveChildNamed(account, parentId, name);
    // If a folder with that name is already there, it is returned with no new history. A file with
    // that name gives 409.
    if (!existing.isEmpty())
        return node(existing)->isDir ? done(existing) : CloudResult::failed(409);
    const QString id = makeNode(parentId, name, true);
    // With an empty before set, every current viewer gets a creation entry.
    note(id, {}, "ED0");
    return done(id);
}

CloudResult CloudModel::upload(Account account, const QString& folderId, const QString& name,
                               const QByteArray& content, UploadMode mode, const QString& revision,
                               const QString& hash)
{
    Lock lock(&mutex);
    if (!liveFolder(account, folderId))
        return CloudResult::failed(404);
    if (isBlockedName(name))
        return CloudResult::failed(411);
    if (content.size() > rules.maxFileSize)
        return CloudResult::failed(426);
    const QString sha1 = hash.isEmpty() ? sha1Hex(content) : hash.toLower();
    if (refusedHashes.contains(sha1))
        return CloudResult::failed(508);
    const QString existing = liveChildNamed(account, folderId, name);
    const Node* old = node(existing);
    // A folder with the name always blocks. In New mode any existing item blocks.
    if (old && (old->isDir || mode == UploadMode::New))
        return CloudResult::failed(409);
    // Overwrite mode needs the caller's revision to equal the current one. OverwriteUnchecked and
    // the other modes skip this check.
    if (mode == UploadMode::Overwrite && (!old || stored.at(old->version).revision != revision))
        return CloudResult::failed(422);
    const std::optional<Account> owner = ownerOf(folderId);
    const qint64 before = old ? stored.at(old->version).size : 0;
    // The quota check swaps the old size for the new one. With used 900, quota 1000 and a 200-byte
    // file replaced by 250 bytes, 900 - 200 + 250 = 950, which passes.
    if (owner && usedBytes(*owner) - before + content.size() > accounts.at(*owner).info.quota)
        return CloudResult::failed(421);

    if (old) {
        // The viewers are taken before the change so note() can compare before and after.
        const QSet<Account> seen = viewers(existing);
        Node& n = nodes[existing];
        n.modified = now();
        storeContent(existing, content, sha1, n.modified);
        note(existing, seen, "EF1");
        return done(existing, stored.at(n.version).revision);
    }
    const QString id = makeNode(folderId, name, false);
    storeContent(id, content, sha1, nodes[id].modified);
    note(id, {}, "EF0");
    return done(id, stored.at(nodes[id].version).revision);
}

int CloudModel::dropOldContent()
{
    Lock lock(&mutex);
    QSet<int> shown;
    // Folders carry a version below zero, which no index equals. Versions of purged nodes are not
    // shown, so their content is dropped.
    for (const Node& n : std::as_const(nodes))
        shown.insert(n.version);
    int dropped = 0;
    for (int i = 0; i < int(stored.size()); ++i) {
        // Versions whose content is already null are not counted again.
        if (!shown.contains(i) && !stored.at(i).content.isNull()) {
            stored[i].content = QByteArray();
            ++dropped;
        }
    }
    return dropped;
}

CloudResult CloudModel::overwrite(Account account, const QString& fileId, const QByteArray& content)
{
    Lock lock(&mutex);
    const Node* n = liveNode(account, fileId);
    if (!n || n->isDir)
        return CloudResult::failed(404);
    // The overwrite goes through upload() under the file's view parent and name, so the
    // blocked-name, size, refused-hash and quota checks all still apply. The recursive mutex
    // allows the nested lock.
    return upload(account, viewParent(account, fileId), viewName(account, fileId), content,
                  UploadMode::OverwriteUnchecked);
}

CloudResult CloudModel::rename(Account account, const QString& id, const QString& name)
{
    Lock lock(&mutex);
    int status = 200;
    const Node* n = changeable(account, id, status);
    // An empty name gives 400. The root or an unknown id gives the status from changeable().
    if (!n || name.isEmpty())
        return CloudResult::failed(n ? 400 : status);
    if (isBlockedName(name))
        return CloudResult::failed(411);
    // A clash with the item itself is allowed, so a rename that only changes case passes.
    const QString clash = liveChildNamed(account, viewParent(account, id), name);
    if (!clash.isEmpty() && clash != id)
        return CloudResult::failed(409);
    const QSet<Account> seen = viewers(id);
    // Renaming a joined share changes only this account's mount name. The owner's node keeps its
    // name.
    if (Mount* mount = mountOf(account, id)) {
        mount->name = name;
    } else {
        unnameChild(id);
        nodes[id].name = name;
        nameChild(id);
    }
    note(id, seen, n->isDir ? "ED6" : "EF6");
    return done(id);
}

CloudResult CloudModel::move(Account account, const QString& id, const QString& targetFolderId)
{
    Lock lock(&mutex);
    int status = 200;
    const Node* n = changeable(account, id, status);
    if (!n)
        return CloudResult::failed(status);
    // Moving into the current parent succeeds with no history.
    if (viewParent(account, id) == targetFolderId)
        return done(id);
    status = placeCheck(account, id, targetFolderId, viewName(account, id), Placing::Move);
    if (status != 200)
        return CloudResult::failed(status);
    const QSet<Account> seen = viewers(id);
    if (Mount* mount = mountOf(account, id)) {
        mount->parentId = targetFolderId;
    } else {
        // Usage is taken away before the move and added back after it, so the bytes go to
        // whichever account owns the new place.
        const qint64 bytes = subtreeBytes(id);
        addUsage(id, -bytes);
        unnameChild(id);
        // n->parentId is still the old parent here, because placeChild() sets the new one.
        nodes[n->parentId].children.removeAll(id);
        placeChild(id, targetFolderId);
        addUsage(id, bytes);
    }
    note(id, seen, n->isDir ? "ED3" : "EF3");
    return done(id);
}

CloudResult CloudModel::copy(Account account, const QString& id, const QString& targetFolderId,
                             const QString& name)
{
    Lock lock(&mutex);
    const Node* n = liveNode(account, id);
    if (!n)
        return CloudResult::failed(404);
    // An empty name keeps the name the account sees.
    const QString copyName = name.isEmpty() ? viewName(account, id) : name;
    const bool isDir = n->isDir;
    if (isBlockedName(copyName))
        return CloudResult::failed(411);
    const int status = placeCheck(account, id, targetFolderId, copyName, Placing::Copy);
    if (status != 200)
        return CloudResult::failed(status);
    const std::optional<Account> owner = ownerOf(targetFolderId);
    // The copy's whole live size must fit the target owner's quota, or the copy fails with 507.
    if (owner && usedBytes(*owner) + subtreeBytes(id) > accounts.at(*owner).info.quota)
        return CloudResult::failed(507);
    const QString copyId = copyTree(id, targetFolderId, copyName);
    // A copy is new to everyone, so before is empty and each viewer gets a creation entry.
    note(copyId, {}, isDir ? "ED2" : "EF2");
    return done(copyId);
}

CloudResult CloudModel::remove(Account account, const QString& id)
{
    Lock lock(&mutex);
    int status = 200;
    const Node* n = changeable(account, id, status);
    if (!n)
        return CloudResult::failed(status);
    // A folder that holds a shared folder, whether joined or owned and shared, cannot be removed
    // and gives 903.
    if (n->isDir && !sharedFoldersIn(account, id).isEmpty())
        return CloudResult::failed(903);
    const QSet<Account> seen = viewers(id);
    markDeleted(id);
    // After markDeleted() the item has no viewers, so every earlier viewer gets the deletion code
    // and the empty code is never written.
    note(id, seen, QString());
    return done(id);
}

QStringList CloudModel::sharedFoldersIn(Account account, const QString& folderId) const
{
    Lock lock(&mutex);
    QStringList out;
    const Node* n = node(folderId);
    if (!n || !n->isDir || n->deleted)
        return out;
    // The walk goes through view children, so mounts below the folder are found as well.
    if (mountOf(account, folderId) || (!n->shareId.isEmpty() && ownerOf(folderId) == account))
        out << folderId;
    for (const QString& child : viewChildren(account, folderId))
        out << sharedFoldersIn(account, child);
    return out;
}

CloudResult CloudModel::share(Account owner, const QString& folderId)
{
    Lock lock(&mutex);
    const Node* n = liveNode(owner, folderId);
    if (!n)
        return CloudResult::failed(404);
    // Only the owner can share, only a folder, and never a root, since a root has no parent.
    if (!n->isDir || ownerOf(folderId) != owner || n->parentId.isEmpty())
        return CloudResult::failed(400);
    if (!n->shareId.isEmpty())
        return CloudResult::failed(409);
    // Share ids are "SH" followed by a counter.
    nodes[folderId].shareId = QStringLiteral("SH%1").arg(++nextShare);
    appendHistory(owner, false, {{"acttype", "S0"}, {"folderid", folderId}, {"foldername", n->name}});
    return done(folderId);
}

CloudResult CloudModel::join(Account account, const QString& folderId, const QString& parentId)
{
    Lock lock(&mutex);
    const Node* n = node(folderId);
    if (!n || n->deleted)
        return CloudResult::failed(404);
    // The owner cannot join its own share. A folder the account already sees, through a mount or
    // an enclosing share, gives 409.
    if (n->shareId.isEmpty() || ownerOf(folderId) == account)
        return CloudResult::failed(400);
    if (visible(account, folderId))
        return CloudResult::failed(409);
    if (!liveFolder(account, parentId))
        return CloudResult::failed(404);
    if (!liveChildNamed(account, parentId, n->name).isEmpty())
        return CloudResult::failed(409);
    // The mount starts with the folder's own name, and the clash check above used that name.
    mounts.append({account, folderId, parentId, n->name});
    appendHistory(account, false,
                  {{"acttype", "S1"}, {"folderid", folderId}, {"foldername", n->name}});
    return done(folderId);
}

// Leaving a joined share keeps its contents: the account gets them as a
// folder of its own, under a new id, where the share was.
CloudResult CloudModel::withdraw(Account account, const QString& folderId)
{
    Lock lock(&mutex);
    const Mount* mount = mountOf(account, folderId);
    if (!mount)
        return CloudResult::failed(node(folderId) && visible(account, folderId) ? 400 : 404);
    // The mount is copied by value before removeIf, which invalidates the pointer.
    const Mount left = *mount;
    mounts.removeIf([&](const Mount& m) { return m.account == account && m.folderId == folderId; });
    // The copy goes where the mount was, under the mount's name and with new ids. copyTree() adds
    // its size to the account's usage.
    const QString copyId = copyTree(folderId, left.parentId, left.name);
    appendHistory(account, false,
                  {{"acttype", "S3"}, {"fromfolderid", folderId}, {"tofolderid", copyId},
                   {"foldername", left.name}});
    return done(copyId);
}

// The owner ends a share (members lose it); a member leaves it.
CloudResult CloudModel::drop(Account account, const QString& folderId, bool deleteToo)
{
    Lock lock(&mutex);
    // When a member leaves a share, only its mount goes and the content stays with the owner.
    if (const Mount* mount = mountOf(account, folderId)) {
        const QString name = mount->name;
        mounts.removeIf([&](const Mount& m) { return m.account == account && m.folderId == folderId; });
        appendHistory(account, false,
                      {{"acttype", "S5"}, {"fromfolderid", folderId}, {"foldername", name}});
        return done(folderId);
    }
    const Node* n = liveNode(account, folderId);
    if (!n)
        return CloudResult::failed(404);
    if (n->shareId.isEmpty() || ownerOf(folderId) != account)
        return CloudResult::failed(400);
    // Every member gets an S5 entry before the mounts are removed.
    for (const Mount& m : std::as_const(mounts)) {
        if (m.folderId == folderId) {
            appendHistory(m.account, false,
                          {{"acttype", "S5"}, {"fromfolderid", folderId}, {"foldername", m.name}});
        }
    }
    mounts.removeIf([&](const Mount& m) { return m.folderId == folderId; });
    nodes[folderId].shareId.clear();
    appendHistory(account, false, {{"acttype", "S2"}, {"folderid", folderId}, {"foldername", n->name}});
    // With deleteToo, remove() runs on the folder and its result is returned.
    return deleteToo ? remove(account, folderId) : done(folderId);
}

// ---- seeding and service-side changes ----

QString CloudModel::seedFolder(Account account, const QString& parentId, const QString& name)
{
    Lock lock(&mutex);
    // Seeding makes no checks and writes no history. An empty parent means the account's root.
    return makeNode(parentId.isEmpty() ? accounts.at(account).info.rootId : parentId, name, true);
}

QString CloudModel::seedFile(Account account, const QString& parentId, const QString& name,
                             const QByteArray& content, const QDateTime& modified)
{
    Lock lock(&mutex);
    const QString id = makeNode(parentId.isEmpty() ? accounts.at(account).info.rootId : parentId,
                                name, false);
    Node& n = nodes[id];
    if (modified.isValid())
        n.modified = modified;
    // An empty hash makes storeContent() compute the SHA-1 itself.
    storeContent(id, content, QString(), n.modified);
    return id;
}

QString CloudModel::makePath(Account account, const QString& path)
{
    Lock lock(&mutex);
    QString current = accounts.at(account).info.rootId;
    for (const QString& part : path.split('/', Qt::SkipEmptyParts)) {
        const QString child = liveChildNamed(account, current, part);
        // Any child liveChildNamed() finds is reused. Otherwise a folder is seeded, with no
        // history.
        current = child.isEmpty() ? seedFolder(account, current, part) : child;
    }
    return current;
}

void CloudModel::setDisabled(const QString& fileId, bool disabled)
{
    Lock lock(&mutex);
    // Unknown ids are ignored.
    if (nodes.contains(fileId))
        nodes[fileId].disabled = disabled;
}

void CloudModel::purge(const QString& id)
{
    Lock lock(&mutex);
    QStringList gone;
    for (const Node& n : std::as_const(nodes)) {
        // An empty id purges every deleted node. Otherwise only deleted nodes in that subtree, by
        // real parents, are purged.
        if (n.deleted && (id.isEmpty() || inSubtree(n.id, id)))
            gone << n.id;
    }
    for (const QString& g : gone) {
        const QString parent = nodes.value(g).parentId;
        // The parent's deletedChildren count falls only when the id really left its children list,
        // which keeps children()'s fast path consistent.
        if (nodes.contains(parent) && nodes[parent].children.removeAll(g) > 0)
            --nodes[parent].deletedChildren;
    }
    for (const QString& g : gone)
        nodes.remove(g);
    // Mounts of purged folders are dropped.
    mounts.removeIf([&](const Mount& m) { return !nodes.contains(m.folderId); });
}

// ---- reading ----

QString CloudModel::idAt(Account account, const QString& path) const
{
    Lock lock(&mutex);
    QString current = accounts.at(account).info.rootId;
    // An empty path gives the root. Any missing part gives an empty id.
    for (const QString& part : path.split('/', Qt::SkipEmptyParts)) {
        current = liveChildNamed(account, current, part);
        if (current.isEmpty())
            break;
    }
    return current;
}

std::optional<CloudEntry> CloudModel::entry(Account account, const QString& id) const
{
    Lock lock(&mutex);
    const Node* n = node(id);
    // Deleted items are still returned while their parents keep them in view.
    if (!n || !visible(account, id))
        return std::nullopt;
    return entryFor(account, *n);
}

QList<CloudEntry> CloudModel::children(Account account, const QString& folderId) const
{
    int total = 0;
    return children(account, folderId, 0, -1, total);
}

QList<CloudEntry> CloudModel::children(Account account, const QString& folderId, int first, int count,
                                       int& total) const
{
    Lock lock(&mutex);
    QList<CloudEntry> out;
    total = 0;
    const auto take = [&](const QString& id) {
        const Node* n = node(id);
        if (n->deleted)
            return;
        // total counts only live items. An item is taken when its position falls in [first, first
        // + count), or from first on when count is negative.
        if (total >= first && (count < 0 || total < first + count))
            out.append(entryFor(account, *n));
        ++total;
    };
    const Node* folder = node(folderId);
    const QStringList own = folder ? folder->children : QStringList();
    // With no deleted children the page is sliced directly. For 1000 children, first 990 and count
    // 20, indexes 990 to 999 are taken and total is 1000.
    if (folder && folder->deletedChildren == 0) {
        // All live: a page of a big folder is found by its place, not by a
        // walk over the ones before it.
        const qsizetype from = std::clamp<qsizetype>(first, 0, own.size());
        const qsizetype to = count < 0 ? own.size() : std::clamp<qsizetype>(qsizetype(first) + count, from, own.size());
        for (qsizetype i = from; i < to; ++i)
            out.append(entryFor(account, *node(own.at(i))));
        total = int(own.size());
    } else {
        for (const QString& id : own)
            take(id);
    }
    // Mounts placed here come after the own children, and take() continues numbering them from
    // total.
    for (const Mount& mount : mounts) {
        if (mount.account == account && mount.parentId == folderId)
            take(mount.folderId);
    }
    return out;
}

QList<CloudEntry> CloudModel::snapshot(Account account) const
{
    Lock lock(&mutex);
    QList<CloudEntry> out;
    std::function<void(const QString&)> walk = [&](const QString& id) {
        // Each folder is listed before its contents, so parents always come first.
        out.append(entryFor(account, *node(id)));
        for (const CloudEntry& child : children(account, id)) {
            if (child.isDir)
                walk(child.id);
            else
                out.append(child);
        }
    };
    walk(accounts.at(account).info.rootId);
    return out;
}

QList<TreeEntry> CloudModel::tree(Account account) const
{
    QList<TreeEntry> out;
    for (const CloudEntry& e : snapshot(account)) {
        // The root is left out.
        if (e.path != "/")
            out.append({e.path, e.isDir, e.hash, e.size});
    }
    return out;
}

QList<CloudVersion> CloudModel::versions(const QString& fileId) const
{
    Lock lock(&mutex);
    // An empty id returns every stored version of every file.
    if (fileId.isEmpty())
        return stored;
    QList<CloudVersion> out;
    for (const CloudVersion& v : stored) {
        if (v.fileId == fileId)
            out.append(v);
    }
    return out;
}

QByteArray CloudModel::content(const QString& fileId) const
{
    Lock lock(&mutex);
    const Node* n = node(fileId);
    // Folders and unknown ids give an empty array. A file's content may be null after
    // dropOldContent().
    return n && !n->isDir ? stored.at(n->version).content : QByteArray();
}

CloudModel::Download CloudModel::download(Account account, const QString& folderId,
                                          const QString& fileId, const QString& revision) const
{
    Lock lock(&mutex);
    Download out;
    const Node* n = liveNode(account, fileId);
    // The folder given must be the file's parent as this account sees it, or the result is 404.
    if (!n || n->isDir || viewParent(account, fileId) != folderId) {
        out.status = 404;
        return out;
    }
    out.version = stored.at(n->version);
    out.version.name = viewName(account, fileId);
    out.modified = n->modified;
    // The checks run in order: disabled gives 403, a refused hash 508 and a revision mismatch 420.
    // The version and time are filled in even then.
    if (n->disabled)
        out.status = 403;
    else if (refusedHashes.contains(out.version.hash))
        out.status = 508;
    else if (!revision.isEmpty() && revision != out.version.revision)
        out.status = 420;
    return out;
}
