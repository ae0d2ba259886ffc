#include "polling/snapshot.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <istream>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace orvacloud::polling {

namespace {

// The recorded children of `node` from a listing.
void fill_children(Node& node, std::vector<std::pair<std::string, FileStat>> entries) {
    node.children.clear();
    node.children.reserve(entries.size());
    for (auto& [name, st] : entries) node.children.push_back(Node(std::move(name), st));
}

const Node* find_child(const Node& dir, std::string_view name) {
    auto it = std::lower_bound(dir.children.begin(), dir.children.end(), name,
                               [](const Node& n, std::string_view v) { return n.name < v; });
    return it != dir.children.end() && it->name == name ? &*it : nullptr;
}

}  // namespace

// ---- EntryName ----

EntryName::EntryName(EntryName&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    tag_ = other.tag_;
    other.tag_ = 0;
    other.set_inline_size(0);
}

EntryName& EntryName::operator=(const EntryName& other) {
    if (this != &other) {
        *this = other.view();
        tag_ = static_cast<unsigned char>((tag_ & ~kMarks) | (other.tag_ & kMarks));
    }
    return *this;
}

EntryName& EntryName::operator=(EntryName&& other) noexcept {
    if (this != &other) {
        release();
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        tag_ = other.tag_;
        other.tag_ = 0;
        other.set_inline_size(0);
    }
    return *this;
}

EntryName& EntryName::operator=(std::string_view text) {
    // `text` may lie in this very name.
    const std::string copy(text);
    release();
    assign(copy);
    return *this;
}

std::string_view EntryName::view() const noexcept {
    if (!on_heap()) return std::string_view(bytes_, inline_size());
    const char* data = nullptr;
    std::uint64_t size = 0;
    std::memcpy(&data, bytes_, sizeof data);
    std::memcpy(&size, bytes_ + sizeof data, sizeof size);
    return std::string_view(data, static_cast<std::size_t>(size));
}

void EntryName::assign(std::string_view text) {
    if (text.size() <= kInline) {
        std::memcpy(bytes_, text.data(), text.size());
        set_inline_size(text.size());
        return;
    }
    char* data = new char[text.size()];
    std::memcpy(data, text.data(), text.size());
    const std::uint64_t size = text.size();
    std::memcpy(bytes_, &data, sizeof data);
    std::memcpy(bytes_ + sizeof data, &size, sizeof size);
    tag_ = static_cast<unsigned char>((tag_ & kMarks) | kHeap);
}

void EntryName::release() noexcept {
    if (!on_heap()) return;
    char* data = nullptr;
    std::memcpy(&data, bytes_, sizeof data);
    delete[] data;
    set_inline_size(0);
}

static_assert(sizeof(EntryName) == 24);

// ---- NodeList ----

NodeList::NodeList(Vector&& v) { *this = std::move(v); }

NodeList::NodeList(const NodeList& other) {
    if (other.v_ && !other.v_->empty()) v_ = std::make_unique<Vector>(*other.v_);
}

NodeList& NodeList::operator=(const NodeList& other) {
    if (this != &other) {
        if (other.v_ && !other.v_->empty()) {
            v_ = std::make_unique<Vector>(*other.v_);
        } else {
            v_.reset();
        }
    }
    return *this;
}

NodeList& NodeList::operator=(Vector&& v) {
    if (v.empty()) {
        v_.reset();
    } else {
        v_ = std::make_unique<Vector>(std::move(v));
    }
    return *this;
}

NodeList::~NodeList() = default;

// An empty list hands out value-initialised iterators, equal to each other.
NodeList::iterator NodeList::begin() noexcept { return v_ ? v_->begin() : iterator(); }
NodeList::iterator NodeList::end() noexcept { return v_ ? v_->end() : iterator(); }
NodeList::const_iterator NodeList::begin() const noexcept {
    return v_ ? v_->cbegin() : const_iterator();
}
NodeList::const_iterator NodeList::end() const noexcept {
    return v_ ? v_->cend() : const_iterator();
}
std::size_t NodeList::size() const noexcept { return v_ ? v_->size() : 0; }
std::size_t NodeList::capacity() const noexcept { return v_ ? v_->capacity() : 0; }
void NodeList::clear() noexcept { v_.reset(); }

NodeList::Vector& NodeList::made() {
    if (!v_) v_ = std::make_unique<Vector>();
    return *v_;
}

void NodeList::reserve(std::size_t n) {
    if (n > 0) made().reserve(n);
}
void NodeList::push_back(Node&& node) { made().push_back(std::move(node)); }
Node& NodeList::back() { return v_->back(); }
const Node& NodeList::back() const { return v_->back(); }

NodeList::iterator NodeList::insert(const_iterator at, Node&& node) {
    if (!v_) {
        made().push_back(std::move(node));
        return v_->begin();
    }
    return v_->insert(at, std::move(node));
}

NodeList::iterator NodeList::erase(const_iterator at) {
    auto next = v_->erase(at);
    if (v_->empty()) {
        v_.reset();
        return iterator();
    }
    return next;
}

Node::Node(EntryName name_, const FileStat& stat, bool unreadable) : name(std::move(name_)) {
    set_stat(stat);
    set_unreadable(unreadable);
}

void Node::set_stat(const FileStat& st) {
    dev = st.dev;
    ino = st.ino;
    size = st.size;
    mtime_ns = st.mtime_ns;
    name.set_mark(kDirMark, st.is_dir);
}

static_assert(sizeof(Node) <= 64);

std::string child_path(std::string_view dir, std::string_view name) {
    std::string out;
    out.reserve(dir.size() + 1 + name.size());
    out.append(dir);
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

std::size_t depth_of(std::string_view path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

void walk_into(Node& node, const std::string& dir_path, const FolderVisitor& on_folder) {
    if (on_folder) on_folder(dir_path);
    fill_children(node, platform::list_dir(dir_path));
    node.set_unreadable(false);
    // Depth first with an explicit stack: a parent's children are complete
    // before any of them is entered, so pointers into them stay valid.
    std::vector<std::pair<Node*, std::string>> stack;
    auto push_folders = [&stack](Node& parent, const std::string& parent_path) {
        for (auto it = parent.children.rbegin(); it != parent.children.rend(); ++it) {
            if (it->is_dir()) stack.emplace_back(&*it, child_path(parent_path, it->name));
        }
    };
    push_folders(node, dir_path);
    while (!stack.empty()) {
        auto [dir, path] = std::move(stack.back());
        stack.pop_back();
        if (on_folder) on_folder(path);
        try {
            fill_children(*dir, platform::list_dir(path));
        } catch (const std::system_error&) {
            dir->children.clear();
            dir->set_unreadable(true);
            continue;
        }
        push_folders(*dir, path);
    }
}

namespace {

// The status of a watched folder itself; a missing folder or another kind
// of entry is an error of the walk.
FileStat watched_folder(const std::string& root) {
    auto st = platform::stat_entry(root);
    if (!st) throw std::system_error(ENOENT, std::generic_category(), "no folder at " + root);
    if (!st->is_dir) throw std::system_error(ENOTDIR, std::generic_category(), root);
    return *st;
}

}  // namespace

DirSnapshot DirSnapshot::take(const std::string& root, const FolderVisitor& on_folder) {
    DirSnapshot snap;
    snap.root_path_ = root;
    snap.root_.emplace(EntryName(), watched_folder(root));
    walk_into(*snap.root_, root, on_folder);
    return snap;
}

std::size_t DirSnapshot::size() const {
    if (!root_) return 0;
    std::size_t n = 0;
    std::vector<const Node*> stack{&*root_};
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        ++n;
        for (const auto& c : node->children) stack.push_back(&c);
    }
    return n;
}

void DirSnapshot::for_each(const std::function<void(const std::string&, const Node&)>& fn) const {
    if (!root_) return;
    std::vector<std::pair<const Node*, std::string>> stack{{&*root_, root_path_}};
    while (!stack.empty()) {
        auto [node, path] = std::move(stack.back());
        stack.pop_back();
        fn(path, *node);
        for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) {
            stack.emplace_back(&*it, child_path(path, it->name));
        }
    }
}

const Node* DirSnapshot::find(std::string_view path) const {
    if (!root_) return nullptr;
    if (path == root_path_) return &*root_;
    std::string_view base = root_path_;
    if (path.size() <= base.size() || path.substr(0, base.size()) != base) return nullptr;
    std::string_view rest = path.substr(base.size());
    if (base.empty() || base.back() != '/') {
        if (rest.front() != '/') return nullptr;
        rest.remove_prefix(1);
    }
    const Node* node = &*root_;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        node = find_child(*node, part);
        if (!node) return nullptr;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return node;
}

Node* DirSnapshot::find(std::string_view path) {
    return const_cast<Node*>(static_cast<const DirSnapshot*>(this)->find(path));
}

std::size_t DirSnapshot::memory_bytes() const {
    if (!root_) return sizeof(*this);
    std::size_t bytes = sizeof(*this) + root_path_.capacity();
    std::vector<const Node*> stack{&*root_};
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        bytes += node->name.heap_bytes();
        if (node->children.capacity() > 0) {
            bytes += sizeof(NodeList::Vector) + node->children.capacity() * sizeof(Node);
        }
        for (const auto& c : node->children) stack.push_back(&c);
    }
    return bytes;
}

// ---------------------------------------------------------------------------

bool SnapshotDiff::empty() const {
    return dirs_created.empty() && dirs_deleted.empty() && dirs_modified.empty() &&
           files_created.empty() && files_deleted.empty() && files_modified.empty() &&
           dirs_moved.empty() && files_moved.empty();
}

void DiffBuilder::created(const std::string& path, const Node& node) {
    created_.push_back(Item{path, node.stat()});
    for (const auto& c : node.children) created(child_path(path, c.name), c);
}

void DiffBuilder::deleted(const std::string& path, const Node& node) {
    deleted_.push_back(Item{path, node.stat()});
    for (const auto& c : node.children) deleted(child_path(path, c.name), c);
}

void DiffBuilder::created_entry(const std::string& path, const FileStat& stat) {
    created_.push_back(Item{path, stat});
}

void DiffBuilder::deleted_entry(const std::string& path, const FileStat& stat) {
    deleted_.push_back(Item{path, stat});
}

void DiffBuilder::modified(const std::string& path, bool is_dir) {
    modified_.emplace_back(path, is_dir);
}

void DiffBuilder::compare(const std::string& path, const Node& before, const Node& after) {
    if (!same_identity(before.stat(), after.stat()) || !same_content(before.stat(), after.stat())) {
        modified(path, true);
    }
    if (after.unreadable()) return;  // nothing known of its content now
    if (before.unreadable()) {
        for (const auto& c : after.children) created(child_path(path, c.name), c);
        return;
    }
    auto b = before.children.begin();
    auto a = after.children.begin();
    while (b != before.children.end() || a != after.children.end()) {
        if (a == after.children.end() || (b != before.children.end() && b->name < a->name)) {
            deleted(child_path(path, b->name), *b);
            ++b;
        } else if (b == before.children.end() || a->name < b->name) {
            created(child_path(path, a->name), *a);
            ++a;
        } else {
            std::string p = child_path(path, a->name);
            if (b->is_dir() != a->is_dir()) {
                deleted(p, *b);
                created(p, *a);
            } else if (a->is_dir()) {
                compare(p, *b, *a);
            } else if (!same_identity(b->stat(), a->stat()) ||
                       !same_content(b->stat(), a->stat())) {
                modified(p, false);
            }
            ++a;
            ++b;
        }
    }
}

bool DiffBuilder::has_changes() const {
    return !created_.empty() || !deleted_.empty() || !modified_.empty();
}

SnapshotDiff DiffBuilder::finish() {
    struct IdHash {
        std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& k) const {
            return std::hash<std::uint64_t>()(k.first * 0x9E3779B97F4A7C15ULL ^ k.second);
        }
    };
    std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::size_t, IdHash> by_id;
    for (std::size_t i = 0; i < deleted_.size(); ++i) {
        const auto& st = deleted_[i].stat;
        if (st.ino != 0) by_id.emplace(std::make_pair(st.dev, st.ino), i);
    }
    std::vector<bool> deleted_moved(deleted_.size(), false);
    std::vector<bool> created_paired(created_.size(), false);
    SnapshotDiff out;
    // Whether the deleted item i can be the source of the created item c.
    // An item cannot move below its own old place: there the number was
    // given again to a new item (a file deleted, a folder made at its name
    // and a file in it).
    const auto can_pair = [&](std::size_t i, const Item& c) {
        const auto& d = deleted_[i];
        return !deleted_moved[i] && d.stat.is_dir == c.stat.is_dir &&
               !c.path.starts_with(d.path + '/');
    };
    const auto pair_by_id = [&](std::size_t k) {
        const auto& c = created_[k];
        auto it = by_id.find({c.stat.dev, c.stat.ino});
        if (c.stat.ino == 0 || it == by_id.end() || !can_pair(it->second, c)) return false;
        deleted_moved[it->second] = true;
        created_paired[k] = true;
        const auto& d = deleted_[it->second];
        if (c.stat.is_dir) {
            out.dirs_moved.emplace_back(d.path, c.path);
        } else {
            out.files_moved.emplace_back(d.path, c.path);
            if (!same_content(d.stat, c.stat)) out.files_modified.push_back(c.path);
        }
        return true;
    };
    // Folders first, by their numbers.
    std::unordered_map<std::string, std::string> dir_source;  // new place -> old place
    for (std::size_t k = 0; k < created_.size(); ++k) {
        if (created_[k].stat.is_dir && pair_by_id(k))
            dir_source.emplace(created_[k].path, out.dirs_moved.back().first);
    }
    // A file under a moved folder whose old place held a file of the same
    // name moved along with the folder, whatever its number: a number that
    // changed there is a file replaced in place (a download or a save
    // through a temporary file), as it is in a folder that did not move.
    // Matched by number first, the replacement would take the number
    // another file freed, and read as that file moved there and this one
    // deleted.
    if (!dir_source.empty()) {
        // Views of the deleted items' own paths, which stay put until the
        // lists are cleared below.
        std::unordered_map<std::string_view, std::size_t> deleted_at;
        for (std::size_t i = 0; i < deleted_.size(); ++i) {
            if (!deleted_[i].stat.is_dir) deleted_at.emplace(deleted_[i].path, i);
        }
        for (std::size_t k = 0; k < created_.size(); ++k) {
            const auto& c = created_[k];
            if (c.stat.is_dir) continue;
            const auto slash = c.path.rfind('/');
            if (slash == std::string::npos) continue;
            const auto folder = dir_source.find(c.path.substr(0, slash));
            if (folder == dir_source.end()) continue;
            const std::string old_place = folder->second + c.path.substr(slash);
            const auto d = deleted_at.find(std::string_view(old_place));
            if (d == deleted_at.end() || !can_pair(d->second, c)) continue;
            const auto& before = deleted_[d->second].stat;
            deleted_moved[d->second] = true;
            created_paired[k] = true;
            out.files_moved.emplace_back(deleted_[d->second].path, c.path);
            if (!same_identity(before, c.stat) || !same_content(before, c.stat))
                out.files_modified.push_back(c.path);
        }
    }
    for (std::size_t k = 0; k < created_.size(); ++k) {
        if (created_paired[k] || pair_by_id(k)) continue;
        const auto& c = created_[k];
        (c.stat.is_dir ? out.dirs_created : out.files_created).push_back(c.path);
    }
    for (std::size_t i = 0; i < deleted_.size(); ++i) {
        if (deleted_moved[i]) continue;
        (deleted_[i].stat.is_dir ? out.dirs_deleted : out.files_deleted)
            .push_back(deleted_[i].path);
    }
    for (auto& [path, is_dir] : modified_) {
        (is_dir ? out.dirs_modified : out.files_modified).push_back(std::move(path));
    }
    created_.clear();
    deleted_.clear();
    modified_.clear();
    return out;
}

SnapshotDiff diff(const DirSnapshot& before, const DirSnapshot& after) {
    DiffBuilder b;
    if (before.empty() && after.empty()) return {};
    if (before.empty()) {
        b.created(after.root_path(), *after.root());
    } else if (after.empty()) {
        b.deleted(before.root_path(), *before.root());
    } else {
        b.compare(after.root_path(), *before.root(), *after.root());
    }
    return b.finish();
}

// ---------------------------------------------------------------------------

namespace {

// The deepest proper ancestor of `path` (by text, up to a '/') that `has`
// accepts, or nullopt.
template <typename Has>
std::optional<std::string> deepest_ancestor(const std::string& path, Has&& has) {
    std::string::size_type end = path.size();
    while (end > 0) {
        auto slash = path.rfind('/', end - 1);
        if (slash == std::string::npos || slash == 0) break;
        std::string anc = path.substr(0, slash);
        if (has(anc)) return anc;
        end = slash;
    }
    return std::nullopt;
}

template <typename T, typename Key>
void stable_sort_by_depth(std::vector<T>& items, Key&& key) {
    std::stable_sort(items.begin(), items.end(),
                     [&](const T& a, const T& b) { return depth_of(key(a)) < depth_of(key(b)); });
}

}  // namespace

SnapshotDiff reduce_to_top_most(SnapshotDiff d) {
    SnapshotDiff out;
    out.dirs_modified = std::move(d.dirs_modified);
    out.files_modified = std::move(d.files_modified);
    out.files_created = std::move(d.files_created);
    out.dirs_created = std::move(d.dirs_created);

    // Deletions: the top-most folders and what lies outside them.
    std::unordered_set<std::string> deleted_dirs(d.dirs_deleted.begin(), d.dirs_deleted.end());
    auto under_deleted = [&](const std::string& p) {
        return deepest_ancestor(p, [&](const std::string& a) { return deleted_dirs.count(a) > 0; })
            .has_value();
    };
    stable_sort_by_depth(d.dirs_deleted,
                         [](const std::string& s) -> const std::string& { return s; });
    for (auto& p : d.dirs_deleted) {
        if (!under_deleted(p)) out.dirs_deleted.push_back(std::move(p));
    }
    for (auto& p : d.files_deleted) {
        if (!under_deleted(p)) out.files_deleted.push_back(std::move(p));
    }

    // Moves, folders by depth of their source first, then files.
    struct Applied {
        std::string dest;
        bool created;  // became a creation: its tree is created, not moved
    };
    std::unordered_map<std::string, Applied> applied;
    // The folders that are made or moved into place in this difference: a
    // file moved into one of them can go up only after they do.
    std::unordered_set<std::string> late_dirs;
    const std::unordered_set<std::string> modified_files(out.files_modified.begin(),
                                                         out.files_modified.end());
    auto settle = [&](const std::string& src, const std::string& dest, bool is_dir,
                      std::vector<std::pair<std::string, std::string>>& kept,
                      std::vector<std::string>& created) {
        auto anc =
            deepest_ancestor(src, [&](const std::string& a) { return applied.count(a) > 0; });
        // A file moved out of a deleted folder stays a move where it can be
        // taken ahead of that deletion (its old place named as before any
        // move and taken by nothing made or moved there, its new folder
        // already there) and where it is what it was, its size and time
        // those it had there (a file written since may have been given the
        // number of one deleted with the folder): taken as new, the file would
        // go up again beside its old copy, which the service may have moved
        // meanwhile.
        const auto late = [&](const std::string& p) {
            return deepest_ancestor(p, [&](const std::string& a) { return late_dirs.count(a) > 0; })
                .has_value();
        };
        const bool moved_out_first = !is_dir && !anc && under_deleted(src) && !late(src) &&
                                     !late(dest) && !modified_files.count(dest);
        bool as_creation =
            (under_deleted(src) && !moved_out_first) || (anc && applied.at(*anc).created);
        if (as_creation) {
            created.push_back(dest);
            if (is_dir) applied[src] = Applied{dest, true};
            return;
        }
        std::string from = src;
        if (anc) {
            const Applied& a = applied.at(*anc);
            from = a.dest + src.substr(anc->size());
        }
        if (is_dir) applied[src] = Applied{dest, false};
        if (from != dest) kept.emplace_back(std::move(from), dest);
    };
    stable_sort_by_depth(d.dirs_moved, [](const auto& m) -> const std::string& { return m.first; });
    // A folder that left a moved folder for a place above that folder's
    // new one (a subfolder moved out, then its old parent moved into it)
    // goes first: only then is there a place for the other to go.
    std::unordered_map<std::string, std::vector<std::size_t>> by_dest;
    for (std::size_t k = 0; k < d.dirs_moved.size(); ++k)
        by_dest[d.dirs_moved[k].second].push_back(k);
    std::vector<int> state(d.dirs_moved.size(), 0);  // 0 waiting, 1 in hand, 2 settled
    const auto strictly_below = [](const std::string& p, const std::string& folder) {
        return p.size() > folder.size() + 1 && p.compare(0, folder.size(), folder) == 0 &&
               p[folder.size()] == '/';
    };
    std::function<void(std::size_t)> settle_dir = [&](std::size_t i) {
        if (state[i] != 0) return;
        state[i] = 1;
        const auto& [src, dest] = d.dirs_moved[i];
        for (auto end = dest.rfind('/'); end != std::string::npos && end > 0;
             end = dest.rfind('/', end - 1)) {
            const auto it = by_dest.find(dest.substr(0, end));
            if (it == by_dest.end()) continue;
            for (const std::size_t j : it->second) {
                if (state[j] == 0 && strictly_below(d.dirs_moved[j].first, src)) settle_dir(j);
            }
        }
        settle(src, dest, true, out.dirs_moved, out.dirs_created);
        state[i] = 2;
    };
    for (std::size_t i = 0; i < d.dirs_moved.size(); ++i) settle_dir(i);
    late_dirs.insert(out.dirs_created.begin(), out.dirs_created.end());
    for (const auto& [src, dest] : out.dirs_moved) late_dirs.insert(dest);
    for (const auto& [src, dest] : d.files_moved) {
        settle(src, dest, false, out.files_moved, out.files_created);
    }
    stable_sort_by_depth(out.dirs_created,
                         [](const std::string& s) -> const std::string& { return s; });
    return out;
}

// ---------------------------------------------------------------------------
// Snapshot file

namespace {

constexpr char kMagic[8] = {'O', 'C', 'W', 'S', 'N', 'A', 'P', '\x1a'};
constexpr std::size_t kMaxName = 4096;
constexpr std::size_t kMaxRootPath = 65536;
constexpr std::size_t kMaxFolders = 65536;
constexpr std::size_t kMaxDepth = 2048;
// magic, version, folder count, checksum
constexpr std::size_t kMinFileBytes = sizeof kMagic + 4 + 4 + 8;
// name length, dev, ino, size, mtime, flags, child count
constexpr std::size_t kMinNodeBytes = 4 + 8 + 8 + 8 + 8 + 1 + 4;
constexpr std::uint8_t kFlagDir = 1;
constexpr std::uint8_t kFlagUnreadable = 2;
// What a file is read by at a time; more than the longest field.
constexpr std::size_t kBlock = 256 * 1024;
static_assert(kBlock > kMaxRootPath && kBlock > kMaxName);

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ULL;

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t h = kFnvBasis) {
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::uint64_t little_endian_u64(std::string_view b) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
    return v;
}

class Writer {
public:
    void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    void str(std::string_view s) {
        u32(static_cast<std::uint32_t>(s.size()));
        out_.append(s);
    }
    void raw(std::string_view s) { out_.append(s); }
    std::string& bytes() { return out_; }

private:
    std::string out_;
};

// The body of a snapshot file: in memory, or in an open file read a block
// at a time.  `left()` is what remains up to the end of the body.
class Reader {
public:
    explicit Reader(std::string_view in) : in_(in), end_(in.size()) {}
    // The bytes [begin, end) of `file`.
    Reader(std::istream& file, std::uint64_t begin, std::uint64_t end)
        : file_(&file), pos_(begin), end_(end) {
        file.clear();
        if (!file.seekg(static_cast<std::streamoff>(begin))) {
            throw SnapshotFormatError("cannot read the snapshot file");
        }
    }
    std::uint64_t pos() const { return pos_; }
    std::size_t left() const { return static_cast<std::size_t>(end_ - pos_); }
    // The next `n` bytes; valid until the next call.
    std::string_view take(std::size_t n) {
        if (n > left()) throw SnapshotFormatError("the snapshot file ends early");
        std::string_view v;
        if (file_ == nullptr) {
            v = in_.substr(static_cast<std::size_t>(pos_), n);
        } else {
            if (buf_end_ - buf_begin_ < n) refill(n);
            v = std::string_view(buf_.data() + buf_begin_, n);
            buf_begin_ += n;
        }
        pos_ += n;
        return v;
    }
    std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)[0]); }
    std::uint32_t u32() {
        auto b = take(4);
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
        return v;
    }
    std::uint64_t u64() { return little_endian_u64(take(8)); }
    void str(std::string& out, std::size_t max) {
        std::uint32_t n = u32();
        if (n > max) throw SnapshotFormatError("a name in the snapshot file is too long");
        out.assign(take(n));
    }
    std::string str(std::size_t max) {
        std::string out;
        str(out, max);
        return out;
    }

private:
    // Makes at least `n` bytes (no more than are left) ready in the buffer.
    void refill(std::size_t n) {
        const std::size_t have = buf_end_ - buf_begin_;
        // A block, or what is left when that is less.
        const std::size_t size =
            std::max(n, std::min(kBlock, static_cast<std::size_t>(end_ - pos_)));
        if (buf_.size() < size) buf_.resize(size);
        std::memmove(buf_.data(), buf_.data() + buf_begin_, have);
        buf_begin_ = 0;
        buf_end_ = have;
        const std::size_t want =
            std::min(buf_.size() - have, static_cast<std::size_t>(end_ - pos_) - have);
        file_->read(buf_.data() + have, static_cast<std::streamsize>(want));
        if (static_cast<std::size_t>(file_->gcount()) != want) {
            throw SnapshotFormatError("cannot read the snapshot file");
        }
        buf_end_ += want;
    }

    std::string_view in_;
    std::istream* file_ = nullptr;
    std::uint64_t pos_ = 0;
    std::uint64_t end_ = 0;
    std::vector<char> buf_;
    std::size_t buf_begin_ = 0;
    std::size_t buf_end_ = 0;
};

void write_node(Writer& w, const Node& n) {
    w.str(n.name);
    w.u64(n.dev);
    w.u64(n.ino);
    w.u64(static_cast<std::uint64_t>(n.size));
    w.u64(static_cast<std::uint64_t>(n.mtime_ns));
    std::uint8_t flags = (n.is_dir() ? kFlagDir : 0) | (n.unreadable() ? kFlagUnreadable : 0);
    w.u8(flags);
    w.u32(static_cast<std::uint32_t>(n.children.size()));
}

bool valid_child_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// One entry as the file holds it.
struct SavedEntry {
    std::string name;
    FileStat stat;
    bool unreadable = false;
    std::uint32_t children = 0;  // entries of its own that follow it
    std::size_t depth = 0;       // 0: the recorded folder itself
};

// Reads one entry's fields.
void read_node(Reader& r, SavedEntry& n) {
    r.str(n.name, kMaxName);
    n.stat.dev = r.u64();
    n.stat.ino = r.u64();
    n.stat.size = static_cast<std::int64_t>(r.u64());
    n.stat.mtime_ns = static_cast<std::int64_t>(r.u64());
    std::uint8_t flags = r.u8();
    if (flags & ~(kFlagDir | kFlagUnreadable)) throw SnapshotFormatError("unknown entry flags");
    n.stat.is_dir = (flags & kFlagDir) != 0;
    n.unreadable = (flags & kFlagUnreadable) != 0;
    n.children = r.u32();
    if (n.children > 0 && !n.stat.is_dir) throw SnapshotFormatError("a file with entries");
    if (n.children > r.left() / kMinNodeBytes) throw SnapshotFormatError("too many entries");
}

// The `count` entries of one recorded folder in the order they were
// written (the folder, then depth first, each folder's entries in name
// order), each checked against what write() could have written.  Holds
// nothing but the path of folders down to the present entry.
class EntryStream {
public:
    EntryStream(Reader& r, std::uint64_t count) : r_(r), count_(count) {}

    // The next entry; false after the last.
    bool next(SavedEntry& e) {
        if (read_ == 0) {
            read_ = 1;
            read_node(r_, e);
            if (!e.name.empty() || !e.stat.is_dir) {
                throw SnapshotFormatError("a recorded folder is not a folder");
            }
            // Entries announced by the folders above and not read yet: never
            // more than the entries left, so no reservation outgrows the file.
            announced_ = e.children;
            if (announced_ > count_ - read_) throw SnapshotFormatError("too many entries");
            e.depth = 0;
            if (e.children > 0) stack_.push_back(Frame{e.children, {}, false});
            return true;
        }
        while (!stack_.empty() && stack_.back().remaining == 0) stack_.pop_back();
        if (stack_.empty()) return false;
        Frame& parent = stack_.back();
        --parent.remaining;
        --announced_;
        ++read_;
        read_node(r_, e);
        announced_ += e.children;
        if (announced_ > count_ - read_) throw SnapshotFormatError("too many entries");
        if (!valid_child_name(e.name)) throw SnapshotFormatError("a bad entry name");
        if (parent.has_last && !(parent.last < e.name)) {
            throw SnapshotFormatError("entries out of order");
        }
        parent.last = e.name;
        parent.has_last = true;
        e.depth = stack_.size();
        if (e.children > 0) {
            if (stack_.size() >= kMaxDepth) throw SnapshotFormatError("too deep");
            stack_.push_back(Frame{e.children, {}, false});
        }
        return true;
    }

    // Throws unless every announced entry was read.
    void finish() const {
        if (read_ != count_) throw SnapshotFormatError("fewer entries than announced");
    }

private:
    // A folder whose entries are being read: how many are still to come,
    // and the name of the last one read.
    struct Frame {
        std::uint32_t remaining;
        std::string last;
        bool has_last;
    };
    Reader& r_;
    std::uint64_t count_;
    std::uint64_t read_ = 0;
    std::uint64_t announced_ = 0;
    std::vector<Frame> stack_;
};

// Reads the body after the magic number: the version, then each folder's
// path and entry count, handing each to `folder(path, count)`, which reads
// the folder's entries from `r` and returns false when it saw the path
// before.
template <typename Folder>
void read_body(Reader& r, Folder&& folder) {
    std::uint32_t version = r.u32();
    if (version != SnapshotCodec::kVersion) {
        throw SnapshotFormatError("unknown snapshot version " + std::to_string(version));
    }
    std::uint32_t folder_count = r.u32();
    if (folder_count > kMaxFolders) throw SnapshotFormatError("too many folders");
    for (std::uint32_t f = 0; f < folder_count; ++f) {
        std::string path = r.str(kMaxRootPath);
        if (path.empty()) throw SnapshotFormatError("a folder without a path");
        std::uint64_t count = r.u64();
        if (count > r.left() / kMinNodeBytes) throw SnapshotFormatError("too many entries");
        if (!folder(std::move(path), count)) throw SnapshotFormatError("a folder recorded twice");
    }
    if (r.left() != 0) throw SnapshotFormatError("trailing bytes");
}

}  // namespace

std::string SnapshotCodec::resign(std::string bytes) {
    if (bytes.size() < 8) return bytes;
    const std::uint64_t h = fnv1a(std::string_view(bytes).substr(0, bytes.size() - 8));
    for (int i = 0; i < 8; ++i)
        bytes[bytes.size() - 8 + i] = static_cast<char>((h >> (8 * i)) & 0xff);
    return bytes;
}

void SnapshotCodec::write(const std::vector<std::pair<std::string, const DirSnapshot*>>& folders,
                          const std::function<void(std::string_view)>& sink) {
    // Handed on in blocks: a large tree's file is never held whole.
    constexpr std::size_t kBlock = 1 << 16;
    Writer w;
    std::uint64_t h = kFnvBasis;
    const auto spill = [&](std::size_t at_least) {
        if (w.bytes().size() < at_least) return;
        h = fnv1a(w.bytes(), h);
        sink(w.bytes());
        w.bytes().clear();
    };
    w.raw(std::string_view(kMagic, sizeof kMagic));
    w.u32(kVersion);
    w.u32(static_cast<std::uint32_t>(folders.size()));
    for (const auto& [path, snap] : folders) {
        w.str(path);
        w.u64(snap ? snap->size() : 0);
        if (!snap || snap->empty()) continue;
        std::vector<const Node*> stack{snap->root()};
        while (!stack.empty()) {
            const Node* n = stack.back();
            stack.pop_back();
            write_node(w, *n);
            spill(kBlock);
            for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) {
                stack.push_back(&*it);
            }
        }
    }
    spill(0);
    w.u64(h);
    sink(w.bytes());
}

std::string SnapshotCodec::write(
    const std::vector<std::pair<std::string, const DirSnapshot*>>& folders) {
    std::string out;
    write(folders, [&](std::string_view bytes) { out.append(bytes); });
    return out;
}

std::map<std::string, DirSnapshot> SnapshotCodec::read(std::string_view bytes) {
    if (bytes.size() < kMinFileBytes) throw SnapshotFormatError("too short");
    if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        throw SnapshotFormatError("not a snapshot file");
    }
    std::string_view body = bytes.substr(0, bytes.size() - 8);
    if (little_endian_u64(bytes.substr(bytes.size() - 8)) != fnv1a(body)) {
        throw SnapshotFormatError("checksum mismatch");
    }

    Reader r(body.substr(sizeof kMagic));
    std::map<std::string, DirSnapshot> out;
    read_body(r, [&](std::string path, std::uint64_t count) {
        DirSnapshot snap;
        snap.root_path_ = path;
        if (count > 0) {
            EntryStream entries(r, count);
            SavedEntry e;
            // The folders down to the present entry; each one's entries were
            // reserved whole, so the pointers stay valid.
            std::vector<Node*> parents;
            while (entries.next(e)) {
                if (e.depth == 0) {
                    snap.root_.emplace(EntryName(), e.stat, e.unreadable);
                    snap.root_->children.reserve(e.children);
                    parents.assign(1, &*snap.root_);
                    continue;
                }
                parents.resize(e.depth);
                Node* parent = parents.back();
                parent->children.push_back(Node(e.name, e.stat, e.unreadable));
                Node& child = parent->children.back();
                child.children.reserve(e.children);
                if (e.children > 0) parents.push_back(&child);
            }
            entries.finish();
        }
        return out.emplace(std::move(path), std::move(snap)).second;
    });
    return out;
}

// ---- reading a file a block at a time ----

struct SnapshotFile::Impl {
    struct Folder {
        std::uint64_t offset = 0;  // of its first entry
        std::uint64_t count = 0;
    };
    std::ifstream in;
    std::uint64_t body_end = 0;
    std::map<std::string, Folder> folders;

    const Folder* state_of(const std::string& path) const {
        auto it = folders.find(path);
        return it != folders.end() && it->second.count > 0 ? &it->second : nullptr;
    }
};

SnapshotFile::SnapshotFile(const std::string& filename) : impl_(std::make_unique<Impl>()) {
    std::ifstream& in = impl_->in;
    in.open(filename, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + filename);
    in.seekg(0, std::ios::end);
    const auto end = in.tellg();
    if (end < 0) throw std::system_error(EIO, std::generic_category(), "cannot read " + filename);
    const auto size = static_cast<std::uint64_t>(end);
    if (size < kMinFileBytes) throw SnapshotFormatError("too short");
    impl_->body_end = size - 8;

    // The checksum first: nothing of a damaged file is looked at.
    {
        Reader whole(in, 0, size);
        if (std::memcmp(whole.take(sizeof kMagic).data(), kMagic, sizeof kMagic) != 0) {
            throw SnapshotFormatError("not a snapshot file");
        }
        std::uint64_t h = fnv1a(std::string_view(kMagic, sizeof kMagic));
        while (whole.left() > 8) h = fnv1a(whole.take(std::min(kBlock, whole.left() - 8)), h);
        if (whole.u64() != h) throw SnapshotFormatError("checksum mismatch");
    }
    // Then every bound, noting where each folder's entries begin.
    Reader r(in, sizeof kMagic, impl_->body_end);
    read_body(r, [&](std::string path, std::uint64_t count) {
        const Impl::Folder folder{r.pos(), count};
        if (count > 0) {
            EntryStream entries(r, count);
            SavedEntry e;
            while (entries.next(e)) {
            }
            entries.finish();
        }
        return impl_->folders.emplace(std::move(path), folder).second;
    });
}

SnapshotFile::~SnapshotFile() = default;

std::size_t SnapshotFile::folder_count() const { return impl_->folders.size(); }

bool SnapshotFile::has_folder(const std::string& path) const {
    return impl_->folders.count(path) > 0;
}

bool SnapshotFile::has_state(const std::string& path) const {
    return impl_->state_of(path) != nullptr;
}

namespace {

// The walk of a folder compared with its saved state as it goes: each
// folder is listed, then its entries are merged with the saved ones (read
// from the file in the same order), descending into each folder when the
// merge reaches it.  The order of the visits is the walk's, the order of
// the differences that of DiffBuilder::compare.
class StreamedCompare {
public:
    StreamedCompare(const FolderVisitor& on_folder, EntryStream* saved, DiffBuilder& into)
        : on_folder_(on_folder), saved_(saved), into_(into) {}

    // `now` and its tree (listed here) are new.
    void created(const std::string& path, Node& now, bool root = false) {
        into_.created_entry(path, now.stat());
        if (!now.is_dir() || !list(now, path, root)) return;
        for (auto& c : now.children) created(child_path(path, c.name), c);
    }

    // The saved entry `then` and its saved tree are gone.
    void deleted(const std::string& path, const SavedEntry& then) {
        into_.deleted_entry(path, then.stat);
        SavedEntry child;
        for (std::uint32_t i = 0; i < then.children; ++i) {
            next(child);
            deleted(child_path(path, child.name), child);
        }
    }

    // The folder `now` (listed here) against its saved state `then`.
    void compare(const std::string& path, const SavedEntry& then, Node& now, bool root = false) {
        const FileStat st = now.stat();
        if (!same_identity(then.stat, st) || !same_content(then.stat, st)) {
            into_.modified(path, true);
        }
        if (!list(now, path, root)) {
            skip(then);  // nothing known of its content now
            return;
        }
        if (then.unreadable) {
            skip(then);
            for (auto& c : now.children) created(child_path(path, c.name), c);
            return;
        }
        std::uint32_t left = then.children;
        SavedEntry b;
        bool have = false;
        auto advance = [&] {
            have = left > 0;
            if (have) {
                --left;
                next(b);
            }
        };
        advance();
        auto a = now.children.begin();
        const auto end = now.children.end();
        while (have || a != end) {
            if (a == end || (have && b.name < a->name)) {
                deleted(child_path(path, b.name), b);
                advance();
            } else if (!have || a->name < b.name) {
                created(child_path(path, a->name), *a);
                ++a;
            } else {
                std::string p = child_path(path, a->name);
                if (b.stat.is_dir != a->is_dir()) {
                    deleted(p, b);
                    created(p, *a);
                } else if (a->is_dir()) {
                    compare(p, b, *a);
                } else if (!same_identity(b.stat, a->stat()) || !same_content(b.stat, a->stat())) {
                    into_.modified(p, false);
                }
                ++a;
                advance();
            }
        }
    }

private:
    // Visits and lists the folder `node`; false when a folder below the
    // root cannot be listed (it is then marked unreadable).
    bool list(Node& node, const std::string& path, bool root) {
        if (on_folder_) on_folder_(path);
        if (root) {
            fill_children(node, platform::list_dir(path));
            node.set_unreadable(false);
            return true;
        }
        try {
            fill_children(node, platform::list_dir(path));
        } catch (const std::system_error&) {
            node.children.clear();
            node.set_unreadable(true);
            return false;
        }
        return true;
    }

    void next(SavedEntry& e) {
        if (!saved_->next(e)) throw SnapshotFormatError("fewer entries than announced");
    }

    // Reads past the saved tree of `then`.
    void skip(const SavedEntry& then) {
        SavedEntry child;
        for (std::uint32_t i = 0; i < then.children; ++i) {
            next(child);
            skip(child);
        }
    }

    const FolderVisitor& on_folder_;
    EntryStream* saved_;
    DiffBuilder& into_;
};

}  // namespace

DirSnapshot take_and_compare(const std::string& root, const FolderVisitor& on_folder,
                             SnapshotFile* saved, DiffBuilder& into) {
    DirSnapshot snap;
    snap.root_path_ = root;
    snap.root_.emplace(EntryName(), watched_folder(root));
    const SnapshotFile::Impl::Folder* state = saved ? saved->impl_->state_of(root) : nullptr;
    if (state == nullptr) {
        StreamedCompare(on_folder, nullptr, into).created(root, *snap.root_, true);
        return snap;
    }
    Reader r(saved->impl_->in, state->offset, saved->impl_->body_end);
    EntryStream entries(r, state->count);
    SavedEntry then;
    if (!entries.next(then)) throw SnapshotFormatError("fewer entries than announced");
    StreamedCompare(on_folder, &entries, into).compare(root, then, *snap.root_, true);
    return snap;
}

}  // namespace orvacloud::polling
