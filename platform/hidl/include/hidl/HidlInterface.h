#pragma once

// Declaring an interface to the transport.
//
// An interface is an abstract struct derived from IBase (or from an earlier version of itself)
// whose methods return Return<T>. A method either returns Return<T> with one value, or returns
// Return<void> and may take a result callback, a std::function<void(...)> as its last parameter,
// which the callee calls once with its results before returning. Argument and result types are
// those with a codec in <hidl/HwParcel.h>.
//
// Making such an interface callable across processes takes three steps, and no marshalling:
//
// 1. Next to the interface, in its namespace, declare its transport description:
//
//        struct IFoo : public ::android::hidl::base::V1_0::IBase {
//            static constexpr const char* descriptor = "vendor.foo@1.0::IFoo";
//            std::string interfaceDescriptor() const override { return descriptor; }
//            virtual Return<int32_t> add(int32_t a, int32_t b) = 0;
//            using read_cb = std::function<void(int32_t status, const hidl_vec<uint8_t>& data)>;
//            virtual Return<void> read(uint32_t size, read_cb _hidl_cb) = 0;
//        };
//        const ::android::hardware::details::InterfaceInfo& hidlInterfaceInfo(const IFoo*);
//
// 2. In a source file, list the methods in wire order and write the proxy, one forwarding line
//    per method. An interface that extends another lists the parent's methods first, in the
//    parent's order, so that the parent's proxies reach the extended service:
//
//        using FooMethods = MethodList<&IFoo::add, &IFoo::read>;
//        struct BpHwFoo : public Proxy<IFoo, FooMethods> {
//            using Proxy::Proxy;
//            Return<int32_t> add(int32_t a, int32_t b) override { return call<&IFoo::add>(a, b); }
//            Return<void> read(uint32_t size, read_cb cb) override {
//                return call<&IFoo::read>(size, cb);
//            }
//        };
//
// 3. Define the description with the parent interface and the proxy; the stub that serves
//    incoming calls is generated from the method list:
//
//        const InterfaceInfo& hidlInterfaceInfo(const IFoo*) {
//            return describeInterface<IFoo, IBase, BpHwFoo>();
//        }
//
//    Two more arguments, masks made with methodMask<FooMethods, ...>(), name the methods that
//    are one-way (Return<void> only: the caller sends the call and goes on, its result callback
//    never runs, and failures on the far side go unseen) and those served on receipt (on the
//    transport's I/O thread, which must not wait: see deferToPool() in
//    <hidl/HidlTransportSupport.h>).
//
// Services: registerService<IFoo>(object, instance) and getService<IFoo>(instance) below back
// the registerAsService and tryGetService members that each service interface declares.

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlSupport.h>
#include <hidl/HwParcel.h>
#include <hidl/Status.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>

namespace android {
namespace hardware {
namespace details {

using ::android::hidl::base::V1_0::IBase;

enum class DispatchResult {
    Served,         // the method ran; its status and results are in the reply
    Malformed,      // the arguments did not decode
    UnknownMethod,  // no such method
};

struct InterfaceInfo {
    const char* descriptor;
    const InterfaceInfo* parent;  // null for IBase
    sp<IBase> (*makeProxy)(const sp<Connection>& connection, uint64_t handle);
    // Decodes the arguments of method `code` from in, calls it on object and encodes its
    // results into out. callStatus receives the status the method returned.
    DispatchResult (*dispatch)(IBase& object, uint32_t code, HwParcel& in, HwParcel& out,
                               status_t& callStatus);
    // Bit n stands for method code n (see MethodMask below).
    uint64_t oneway = 0;  // the caller goes on at once; nothing answers, no result arrives
    uint64_t onReceipt =
            0;  // served on the thread that receives the call (<hidl/HidlTransportSupport.h>)

    bool isOneway(uint32_t code) const { return code < 64 && ((oneway >> code) & 1) != 0; }
    bool servedOnReceipt(uint32_t code) const {
        return code < 64 && ((onReceipt >> code) & 1) != 0;
    }
};

// ---- method signatures ---------------------------------------------------------------------

template <typename T>
struct CallbackTraits {
    static constexpr bool kIsCallback = false;
};
template <typename... R>
struct CallbackTraits<std::function<void(R...)>> {
    static constexpr bool kIsCallback = true;
    using Values = std::tuple<std::decay_t<R>...>;
};

template <typename Tuple, typename Indexes>
struct TupleHead;
template <typename Tuple, size_t... I>
struct TupleHead<Tuple, std::index_sequence<I...>> {
    using type = std::tuple<std::tuple_element_t<I, Tuple>...>;
};

struct NoResults {
    using Values = std::tuple<>;
};

// Splits a parameter list into the arguments and the trailing result callback, if any.
template <typename Params, bool = (std::tuple_size_v<Params> > 0)>
struct SplitParams {
    static constexpr bool kHasCallback = false;
    using Args = Params;
    using Results = std::tuple<>;
};
template <typename Params>
struct SplitParams<Params, true> {
    static constexpr size_t kLast = std::tuple_size_v<Params> - 1;
    using Last = std::tuple_element_t<kLast, Params>;
    static constexpr bool kHasCallback = CallbackTraits<Last>::kIsCallback;
    using Head = typename TupleHead<Params, std::make_index_sequence<kLast>>::type;
    using Args = std::conditional_t<kHasCallback, Head, Params>;
    using Callback = Last;  // meaningful only when kHasCallback
    using Results =
            typename std::conditional_t<kHasCallback, CallbackTraits<Last>, NoResults>::Values;
};

template <typename M>
struct MethodTraits;
template <typename C, typename R, typename... A>
struct MethodTraits<Return<R> (C::*)(A...)> : SplitParams<std::tuple<std::decay_t<A>...>> {
    using Class = C;
    using Result = R;
    using ReturnType = Return<R>;
    static_assert(std::is_void_v<R> || !SplitParams<std::tuple<std::decay_t<A>...>>::kHasCallback,
                  "a method with a result callback returns Return<void>");
};

template <typename Tuple, size_t... I>
bool readTuple(HwParcel& parcel, Tuple& values, std::index_sequence<I...>) {
    return (readValue(parcel, std::get<I>(values)) && ...);
}
template <typename Tuple>
bool readTuple(HwParcel& parcel, Tuple& values) {
    return readTuple(parcel, values, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <typename... T>
bool writeAll(HwParcel& parcel, const T&... values) {
    return (writeValue(parcel, values) && ...);
}

inline status_t statusOf(const details::return_status& result) {
    if (result.isOk()) return OK;
    status_t error = result.status().transactionError();
    return error != OK ? error : UNKNOWN_ERROR;
}

// ---- stub side -----------------------------------------------------------------------------

template <typename I, auto Method>
DispatchResult serveMethod(I& object, HwParcel& in, HwParcel& out, status_t& callStatus) {
    using Traits = MethodTraits<decltype(Method)>;
    typename Traits::Args args;
    if (!readTuple(in, args) || !in.fullyRead()) return DispatchResult::Malformed;

    if constexpr (Traits::kHasCallback) {
        // Reply: uint8 1 and the results when the callee called back, else uint8 0.
        struct Answer {
            HwParcel& out;
            bool answered = false;
            bool encoded = true;
        } answer{out};
        // One pointer: small enough for the callback to be stored without an allocation.
        typename Traits::Callback callback = [state = &answer](const auto&... results) {
            if (state->answered) return;
            state->answered = true;
            state->out.template writeRaw<uint8_t>(1);
            state->encoded = writeAll(state->out, results...);
        };
        Return<void> result =
                std::apply([&](auto&... a) { return (object.*Method)(a..., callback); }, args);
        callStatus = statusOf(result);
        if (!answer.answered) out.writeRaw<uint8_t>(0);
        if (callStatus == OK && !answer.encoded) callStatus = BAD_VALUE;
    } else if constexpr (std::is_void_v<typename Traits::Result>) {
        Return<void> result = std::apply([&](auto&... a) { return (object.*Method)(a...); }, args);
        callStatus = statusOf(result);
    } else {
        using R = typename Traits::Result;
        Return<R> result = std::apply([&](auto&... a) { return (object.*Method)(a...); }, args);
        callStatus = statusOf(result);
        if (callStatus == OK && !writeValue<R>(out, static_cast<R>(result))) callStatus = BAD_VALUE;
    }
    return DispatchResult::Served;
}

template <auto M>
struct MethodTag {};

// The methods of a method list as a bit mask of their codes, for InterfaceInfo.
template <typename Methods, auto... Selected>
constexpr uint64_t methodMask() {
    static_assert(((Methods::template indexOf<Selected>() < 64) && ...),
                  "a method outside the list or past the 64th");
    return (uint64_t{0} | ... | (uint64_t{1} << Methods::template indexOf<Selected>()));
}

// The methods of an interface in wire order: a method's code is its index.
template <auto... Methods>
struct MethodList {
    static constexpr uint32_t kCount = sizeof...(Methods);

    template <auto Method>
    static constexpr uint32_t indexOf() {
        constexpr bool same[] = {false, std::is_same_v<MethodTag<Method>, MethodTag<Methods>>...};
        for (uint32_t i = 0; i < kCount; ++i) {
            if (same[i + 1]) return i;
        }
        return kCount;
    }

    template <typename I>
    static DispatchResult dispatch(I& object, uint32_t code, HwParcel& in, HwParcel& out,
                                   status_t& callStatus) {
        if constexpr (kCount == 0) {
            (void)object, (void)code, (void)in, (void)out, (void)callStatus;
            return DispatchResult::UnknownMethod;
        } else {
            using Server = DispatchResult (*)(I&, HwParcel&, HwParcel&, status_t&);
            static constexpr Server kServers[] = {&serveMethod<I, Methods>...};
            if (code >= kCount) return DispatchResult::UnknownMethod;
            return kServers[code](object, in, out, callStatus);
        }
    }
};

template <typename I, typename Methods>
DispatchResult dispatchAs(IBase& object, uint32_t code, HwParcel& in, HwParcel& out,
                          status_t& callStatus) {
    I* typed = dynamic_cast<I*>(&object);
    if (typed == nullptr) return DispatchResult::UnknownMethod;
    return Methods::dispatch(*typed, code, in, out, callStatus);
}

// ---- proxy side ----------------------------------------------------------------------------

// What every proxy holds: the connection to the serving process and the object's handle there.
class ProxyBase {
public:
    ProxyBase(const sp<Connection>& connection, uint64_t handle);
    virtual ~ProxyBase();

    ProxyBase(const ProxyBase&) = delete;
    ProxyBase& operator=(const ProxyBase&) = delete;

    Connection* connection() const { return mConnection.get(); }
    uint64_t handle() const { return mHandle; }

protected:
    template <auto Method, typename... A>
    typename MethodTraits<decltype(Method)>::ReturnType callRemote(uint32_t code, const A&... args);

    Return<bool> linkDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie, IBase* self);
    Return<bool> unlinkDeath(const sp<hidl_death_recipient>& recipient);

private:
    friend class Connection;

    HwParcel newParcel() const;
    bool isOneway(uint32_t code) const;
    status_t transact(uint32_t code, HwParcel& request, HwParcel& reply) const;
    status_t send(uint32_t code, HwParcel& request) const;  // a one-way call
    // A reply that does not decode ends the connection; the call fails.
    status_t rejectReply() const;

    template <typename Args, typename All, size_t... I>
    static bool writeArgs(HwParcel& parcel, const All& all, std::index_sequence<I...>) {
        return (writeValue<std::tuple_element_t<I, Args>>(parcel, std::get<I>(all)) && ...);
    }

    sp<Connection> mConnection;
    const uint64_t mHandle;
    // Set by the connection that made the proxy, and guarded by its lock.
    const InterfaceInfo* mInfo = nullptr;
    uint64_t mReceived = 1;  // references the peer sent for this proxy
};

template <auto Method, typename... A>
typename MethodTraits<decltype(Method)>::ReturnType ProxyBase::callRemote(uint32_t code,
                                                                          const A&... args) {
    using Traits = MethodTraits<decltype(Method)>;
    using Args = typename Traits::Args;
    using R = typename Traits::Result;

    const auto all = std::forward_as_tuple(args...);
    HwParcel request = newParcel();
    if (!writeArgs<Args>(request, all, std::make_index_sequence<std::tuple_size_v<Args>>{})) {
        return Status::fromStatusT(BAD_VALUE);
    }
    if constexpr (std::is_void_v<R>) {
        // Sent and done: no result callback runs.
        if (isOneway(code)) return Status::fromStatusT(send(code, request));
    }
    HwParcel reply = newParcel();
    status_t status = transact(code, request, reply);
    if (status != OK) return Status::fromStatusT(status);

    if constexpr (Traits::kHasCallback) {
        uint8_t answered;
        typename Traits::Results results;
        if (!reply.readRaw(answered) || answered > 1 ||
            (answered == 1 && !readTuple(reply, results)) || !reply.fullyRead()) {
            return Status::fromStatusT(rejectReply());
        }
        const auto& callback = std::get<sizeof...(A) - 1>(all);
        if (answered == 1 && callback) std::apply(callback, results);
        return Return<void>();
    } else if constexpr (std::is_void_v<R>) {
        if (!reply.fullyRead()) return Status::fromStatusT(rejectReply());
        return Return<void>();
    } else {
        R value{};
        if (!readValue(reply, value) || !reply.fullyRead()) {
            return Status::fromStatusT(rejectReply());
        }
        return Return<R>(std::move(value));
    }
}

// Base of the proxy of interface I, whose methods are listed in Methods.
template <typename I, typename Methods>
class Proxy : public I, public ProxyBase {
public:
    using MethodTable = Methods;

    Proxy(const sp<Connection>& connection, uint64_t handle) : ProxyBase(connection, handle) {}

    bool isRemote() const override { return true; }
    Return<bool> linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) override {
        return linkDeath(recipient, cookie, this);
    }
    Return<bool> unlinkToDeath(const sp<hidl_death_recipient>& recipient) override {
        return unlinkDeath(recipient);
    }

protected:
    template <auto Method, typename... A>
    typename MethodTraits<decltype(Method)>::ReturnType call(const A&... args) {
        constexpr uint32_t code = Methods::template indexOf<Method>();
        static_assert(code < Methods::kCount, "method missing from the interface's MethodList");
        return callRemote<Method>(code, args...);
    }
};

template <typename ProxyT>
sp<IBase> makeProxy(const sp<Connection>& connection, uint64_t handle) {
    return sp<IBase>(new ProxyT(connection, handle));
}

// oneway and onReceipt: methodMask<Methods, ...>() of the methods that are one-way and of those
// served on receipt.
template <typename I, typename Parent, typename ProxyT, uint64_t oneway = 0, uint64_t onReceipt = 0>
const InterfaceInfo& describeInterface() {
    static_assert(std::is_base_of_v<Parent, I>, "the parent must be a base of the interface");
    static const InterfaceInfo info = {
            I::descriptor,
            &interfaceInfoOf<Parent>(),
            &makeProxy<ProxyT>,
            &dispatchAs<I, typename ProxyT::MethodTable>,
            oneway,
            onReceipt,
    };
    return info;
}

// ---- services ------------------------------------------------------------------------------

// Registers service under instance for the interface of info and each interface it extends.
status_t registerService(const sp<IBase>& service, const InterfaceInfo& info,
                         const std::string& instance);
// The service of that interface and instance: the object itself when this process registered
// it, else a proxy, or null when none is registered or its process is gone. Does not wait.
sp<IBase> getService(const InterfaceInfo& info, const std::string& instance);

template <typename I>
status_t registerService(I* service, const std::string& instance) {
    return registerService(sp<IBase>(service), interfaceInfoOf<I>(), instance);
}

template <typename I>
sp<I> getService(const std::string& instance) {
    sp<IBase> service = getService(interfaceInfoOf<I>(), instance);
    return sp<I>(dynamic_cast<I*>(service.get()));
}

}  // namespace details
}  // namespace hardware
}  // namespace android
