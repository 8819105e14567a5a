#pragma once
// The provider container: the client module's one store of long-lived state.
//
// A provider is a named recipe for one value. The container makes each value
// lazily, on the first read, and keeps it until the container is disposed.
// Overrides replace a provider's recipe and are fixed when the container is
// made (start-up installs the platform objects this way). While a value is
// made, its Ref records which providers it read or watched; those edges are
// what later invalidation will follow. Disposal runs each value's dispose
// callbacks, newest value first.
//
// A recipe that throws leaves its provider failed: every later read throws the
// same exception (no retry).
//
// Providers are compared by address; declare them once, at namespace scope:
//   inline const qm::client::Provider<int> answerProvider{
//       "answerProvider", [](qm::client::Ref) { return 42; }};
//
// Not here yet: invalidation, listen, families, observers.

#include "client/core/async.hpp"
#include "client/core/client_error.hpp"

#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace qm::client {

class ProviderContainer;
class ProviderBase;

// A provider's body that the platform must replace by an override.
class UnimplementedException : public ClientException {
 public:
  explicit UnimplementedException(QString message) : ClientException(std::move(message)) {}
  QString typeName() const override { return QStringLiteral("UnimplementedError"); }
};

// A provider that reads itself (directly or through others) while being made,
// or a read of a disposed container.
class ProviderStateException : public ClientException {
 public:
  explicit ProviderStateException(QString message) : ClientException(std::move(message)) {}
  QString typeName() const override { return QStringLiteral("StateError"); }
};

// The state of a value made asynchronously: loading, data or error.
template <typename T>
class AsyncValue {
 public:
  static AsyncValue loading() { return AsyncValue{}; }
  static AsyncValue data(T value) {
    AsyncValue v;
    v.state_.template emplace<1>(std::move(value));
    return v;
  }
  static AsyncValue error(std::exception_ptr error) {
    AsyncValue v;
    v.state_.template emplace<2>(std::move(error));
    return v;
  }

  bool isLoading() const { return state_.index() == 0; }
  bool hasValue() const { return state_.index() == 1; }
  bool hasError() const { return state_.index() == 2; }

  // The value; rethrows the error, or throws ProviderStateException while loading.
  const T& value() const {
    if (hasError()) std::rethrow_exception(std::get<2>(state_));
    if (isLoading()) throw ProviderStateException(QStringLiteral("AsyncValue is still loading"));
    return std::get<1>(state_);
  }
  const T* valueOrNull() const { return hasValue() ? &std::get<1>(state_) : nullptr; }
  std::exception_ptr error() const { return hasError() ? std::get<2>(state_) : nullptr; }

 private:
  std::variant<std::monostate, T, std::exception_ptr> state_;
};

// What a provider's recipe gets: reads of other providers (recorded as
// dependency edges) and dispose callbacks. Cheap to copy; a Ref used after its
// container was disposed throws ProviderStateException.
class Ref {
 public:
  template <typename P>
  decltype(auto) read(const P& provider) const;
  template <typename P>
  decltype(auto) watch(const P& provider) const;
  // Runs when the container disposes this provider's value.
  void onDispose(std::function<void()> callback) const;

 private:
  friend class ProviderContainer;
  Ref(ProviderContainer* container, const ProviderBase* owner, std::shared_ptr<bool> alive)
      : container_(container), owner_(owner), alive_(std::move(alive)) {}
  ProviderContainer& container() const;

  ProviderContainer* container_;
  const ProviderBase* owner_;
  std::shared_ptr<bool> alive_;
};

class ProviderBase {
 public:
  explicit ProviderBase(QString name) : name_(std::move(name)) {}
  ProviderBase(const ProviderBase&) = delete;
  ProviderBase& operator=(const ProviderBase&) = delete;
  virtual ~ProviderBase() = default;
  const QString& name() const { return name_; }

 private:
  QString name_;
};

// One replacement recipe, made by a provider's overrideWith/overrideWithValue.
class ProviderOverride {
 public:
  const ProviderBase* provider() const { return provider_; }

 private:
  template <typename>
  friend class Provider;
  template <typename>
  friend class AsyncProvider;
  friend class ProviderContainer;
  ProviderOverride(const ProviderBase* provider, std::shared_ptr<void> create)
      : provider_(provider), create_(std::move(create)) {}
  const ProviderBase* provider_;
  std::shared_ptr<void> create_;  // the provider's Create function
};

template <typename T>
class Provider : public ProviderBase {
 public:
  using Value = T;
  using Create = std::function<T(Ref)>;

  Provider(QString name, Create create)
      : ProviderBase(std::move(name)), create_(std::move(create)) {}

  ProviderOverride overrideWith(Create create) const {
    return ProviderOverride(this, std::make_shared<Create>(std::move(create)));
  }
  ProviderOverride overrideWithValue(T value) const {
    return overrideWith([value = std::move(value)](Ref) { return value; });
  }
  const Create& create() const { return create_; }

 private:
  Create create_;
};

// A provider whose value is made by a task; reading it gives AsyncValue<T>.
template <typename T>
class AsyncProvider : public ProviderBase {
 public:
  using Value = T;
  using Create = std::function<QCoro::Task<T>(Ref)>;

  AsyncProvider(QString name, Create create)
      : ProviderBase(std::move(name)), create_(std::move(create)) {}

  ProviderOverride overrideWith(Create create) const {
    return ProviderOverride(this, std::make_shared<Create>(std::move(create)));
  }
  ProviderOverride overrideWithValue(T value) const {
    return overrideWith([value = std::move(value)](Ref) -> QCoro::Task<T> { co_return value; });
  }
  const Create& create() const { return create_; }

 private:
  Create create_;
};

class ProviderContainer {
 public:
  explicit ProviderContainer(std::vector<ProviderOverride> overrides = {});
  ~ProviderContainer();
  ProviderContainer(const ProviderContainer&) = delete;
  ProviderContainer& operator=(const ProviderContainer&) = delete;

  // The provider's value, made on first read. Rethrows a failed recipe's error.
  template <typename T>
  const T& read(const Provider<T>& provider) {
    return *static_cast<const T*>(readErased(provider, nullptr, false, &makeSync<T>));
  }
  // The current state of an async provider, starting it on first read.
  template <typename T>
  AsyncValue<T> read(const AsyncProvider<T>& provider) {
    return asyncState(provider, nullptr, false).value;
  }
  // Waits for an async provider's value.
  template <typename T>
  QCoro::Task<T> future(const AsyncProvider<T>& provider) {
    auto result = asyncState(provider, nullptr, false).result;
    co_return co_await result.get();
  }

  // Providers that `provider`'s recipe read or watched, in first-read order.
  std::vector<const ProviderBase*> dependenciesOf(const ProviderBase& provider) const;
  // Providers whose recipes read or watched `provider`.
  std::vector<const ProviderBase*> dependentsOf(const ProviderBase& provider) const;
  // Whether `dependent` watched (rather than only read) `dependency`.
  bool watches(const ProviderBase& dependent, const ProviderBase& dependency) const;
  bool isCreated(const ProviderBase& provider) const;

  // Disposes every value, newest first; reads afterwards throw. Idempotent.
  void dispose();

 private:
  friend class Ref;
  struct Element;
  template <typename T>
  struct AsyncState {
    AsyncValue<T> value = AsyncValue<T>::loading();
    SharedResult<T> result;
  };
  using MakeFn = std::shared_ptr<void> (*)(const ProviderBase&, const void* create, Ref ref);

  template <typename T>
  static std::shared_ptr<void> makeSync(const ProviderBase& provider, const void* create, Ref ref) {
    const auto& fn = create ? *static_cast<const typename Provider<T>::Create*>(create)
                            : static_cast<const Provider<T>&>(provider).create();
    return std::make_shared<T>(fn(std::move(ref)));
  }

  template <typename T>
  static std::shared_ptr<void> makeAsync(const ProviderBase& provider, const void* create,
                                         Ref ref) {
    const auto& fn = create ? *static_cast<const typename AsyncProvider<T>::Create*>(create)
                            : static_cast<const AsyncProvider<T>&>(provider).create();
    auto state = std::make_shared<AsyncState<T>>();
    std::weak_ptr<AsyncState<T>> weak = state;
    std::optional<QCoro::Task<T>> task;
    try {
      task.emplace(fn(std::move(ref)));
    } catch (...) {
      state->value = AsyncValue<T>::error(std::current_exception());
      state->result.setException(std::current_exception());
      return state;
    }
    state->result = SharedResult<T>::fromTask(track(weak, std::move(*task)));
    return state;
  }

  // Mirrors a task's outcome into its AsyncValue while the state lives.
  template <typename T>
  static QCoro::Task<T> track(std::weak_ptr<AsyncState<T>> weak, QCoro::Task<T> task) {
    try {
      T value = co_await task;
      if (auto state = weak.lock()) state->value = AsyncValue<T>::data(value);
      co_return value;
    } catch (...) {
      if (auto state = weak.lock()) state->value = AsyncValue<T>::error(std::current_exception());
      throw;
    }
  }

  template <typename T>
  AsyncState<T>& asyncState(const AsyncProvider<T>& provider, const ProviderBase* dependent,
                            bool watch) {
    return *static_cast<AsyncState<T>*>(
        const_cast<void*>(readErased(provider, dependent, watch, &makeAsync<T>)));
  }

  // Finds or makes the element of `provider`, records the edge from
  // `dependent` (when given), and returns the stored value or rethrows.
  const void* readErased(const ProviderBase& provider, const ProviderBase* dependent, bool watch,
                         MakeFn make);
  void addDisposer(const ProviderBase* owner, std::function<void()> callback);
  void checkAlive() const;

  std::vector<ProviderOverride> overrides_;
  std::vector<std::unique_ptr<Element>> elements_;  // in creation order
  std::shared_ptr<bool> alive_;
};

template <typename P>
decltype(auto) Ref::read(const P& provider) const {
  using T = typename P::Value;
  if constexpr (std::is_same_v<P, Provider<T>>) {
    return *static_cast<const T*>(
        container().readErased(provider, owner_, false, &ProviderContainer::makeSync<T>));
  } else {
    return AsyncValue<T>(container().asyncState(provider, owner_, false).value);
  }
}

template <typename P>
decltype(auto) Ref::watch(const P& provider) const {
  using T = typename P::Value;
  if constexpr (std::is_same_v<P, Provider<T>>) {
    return *static_cast<const T*>(
        container().readErased(provider, owner_, true, &ProviderContainer::makeSync<T>));
  } else {
    return AsyncValue<T>(container().asyncState(provider, owner_, true).value);
  }
}

}  // namespace qm::client
