/*
 * Implements immutable, shared error handles and the searches over their causes. A builder copies
 * the current node, changes the copy and returns a new handle to it, so existing handles keep
 * their contents. Causes form a tree, which is, anyTransient and firstCode all search through
 * findInChain with their own predicates.
 */
#include "common/error/error.hpp"

namespace qm {

namespace {
// The accessors return references, so a handle without a node needs these long-lived empty objects
// to refer to.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error::Error(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  node_ = std::move(n);
}

const std::string& Error::text() const noexcept { return node_ ? node_->text : kEmpty; }
const std::string& Error::code() const noexcept { return node_ ? node_->code : kEmpty; }
bool Error::transient() const noexcept { return node_ && node_->transient; }
const std::vector<Error>& Error::causes() const noexcept {
  return node_ ? node_->causes : kNoCauses;
}

// The copied causes still share their own nodes. An absent error yields a blank node, so any
// builder called on it returns a handle that is true.
std::shared_ptr<Error::Node> Error::cloneNode() const {
  return node_ ? std::make_shared<Node>(*node_) : std::make_shared<Node>();
}

Error Error::withCode(std::string code) const {
  auto n = cloneNode();
  n->code = std::move(code);
  return Error(std::move(n));
}

Error Error::withTransient(bool transient) const {
  auto n = cloneNode();
  n->transient = transient;
  return Error(std::move(n));
}

// Replaces earlier causes instead of adding to them; an absent cause leaves the list empty.
Error Error::withCause(Error cause) const {
  auto n = cloneNode();
  n->causes.clear();
  if (cause) n->causes.push_back(std::move(cause));
  return Error(std::move(n));
}

Error Error::withCauses(std::vector<Error> causes) const {
  auto n = cloneNode();
  n->causes.clear();
  for (auto& c : causes) {
    if (c) n->causes.push_back(std::move(c));
  }
  return Error(std::move(n));
}

// Even a single remaining error gets a new parent node, so it is found with is, not with sameAs on
// the result.
Error join(std::vector<Error> errors) {
  std::vector<Error> kept;
  std::string text;
  for (auto& e : errors) {
    if (!e) continue;
    if (!kept.empty()) text += '\n';
    text += e.text();
    kept.push_back(std::move(e));
  }
  if (kept.empty()) return Error();
  return Error(std::move(text)).withCauses(std::move(kept));
}

Error findInChain(const Error& err, const std::function<bool(const Error&)>& visit) {
  if (!err) return Error();
  // Iterative pre-order walk so a long cause chain cannot exhaust the stack.
  std::vector<const Error*> stack{&err};
  while (!stack.empty()) {
    const Error* e = stack.back();
    stack.pop_back();
    if (visit(*e)) return *e;
    // Causes are pushed in reverse so the first is popped next: for causes A and B, A and
    // everything below it are visited before B.
    const auto& cs = e->causes();
    for (auto it = cs.rbegin(); it != cs.rend(); ++it) stack.push_back(&*it);
  }
  return Error();
}

bool is(const Error& err, const Error& target) {
  // An absent target matches only an absent error.
  if (!target) return !err;
  return static_cast<bool>(findInChain(err, [&](const Error& e) { return e.sameAs(target); }));
}

bool anyTransient(const Error& err) {
  return static_cast<bool>(findInChain(err, [](const Error& e) { return e.transient(); }));
}

std::string firstCode(const Error& err) {
  Error found = findInChain(err, [](const Error& e) { return !e.code().empty(); });
  return found ? found.code() : std::string();
}

}  // namespace qm
