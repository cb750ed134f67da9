// Choosing the capacity (fixed input size) of a compute graph for a request.
//
// The owner of the graphs describes them through an IGraphCapacityAdapter:
// which capacities exist, which are prepared now and how to prepare another.
// select_graph_capacity then picks one by the capacity mode (option
// `graph_capacity_mode`) and prepares it when needed. Capacities and request
// sizes are counted in whatever unit the owner uses for its input; a capacity
// is valid only when positive, and a chosen capacity is never smaller than
// the request it serves.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/options.h"

namespace engine::runtime {

enum class GraphCapacityMode : std::int32_t {
    Fixed = 0,        // "fixed": always the adapter's fixed capacity
    Tiered = 1,       // "tiered": the smallest prepared capacity that fits, else capacity_for(n)
    Grow = 2,         // "grow": the largest prepared capacity when it fits, else capacity_for(n)
    Double = 3,       // "double": as Grow, but capacity_for(2n) when nothing prepared fits
    Unsupported = 4,  // "unsupported": a valid name whose selection always fails
};

class IGraphCapacityAdapter {
public:
    virtual ~IGraphCapacityAdapter() = default;
    // The capacity to use when the request size is not given (not positive).
    virtual std::int64_t default_capacity() const = 0;
    virtual std::int64_t fixed_capacity() const = 0;
    // The capacity that serves a request of `request_size`.
    virtual std::int64_t capacity_for(std::int64_t request_size) const = 0;
    // The capacities whose graphs are prepared now, in any order.
    virtual std::vector<std::int64_t> list_prepared() const = 0;
    virtual void prepare(std::int64_t capacity) = 0;
};

using ListPreparedCallback = std::function<std::vector<std::int64_t>()>;
using PrepareCallback = std::function<void(std::int64_t)>;
using CapacityMapCallback = std::function<std::int64_t(std::int64_t)>;

// A fixed list of capacities. Requests take the smallest listed capacity that
// holds them; only listed capacities can be prepared.
class DiscreteGraphCapacityAdapter final : public IGraphCapacityAdapter {
public:
    // Sorts and de-duplicates the list; it must not be empty and every capacity
    // must be positive.
    DiscreteGraphCapacityAdapter(std::vector<std::int64_t> capacities, ListPreparedCallback list_prepared,
                                 PrepareCallback prepare);

    std::int64_t default_capacity() const override;  // the smallest capacity
    std::int64_t fixed_capacity() const override;    // the smallest capacity
    std::int64_t capacity_for(std::int64_t request_size) const override;
    std::vector<std::int64_t> list_prepared() const override;
    void prepare(std::int64_t capacity) override;

    const std::vector<std::int64_t>& capacities() const { return capacities_; }

private:
    std::vector<std::int64_t> capacities_;
    ListPreparedCallback list_prepared_;
    PrepareCallback prepare_;
};

// Capacities computed by a callback; nothing is checked here (selection
// checks what it gets).
class MappedGraphCapacityAdapter final : public IGraphCapacityAdapter {
public:
    MappedGraphCapacityAdapter(std::int64_t default_capacity, std::int64_t fixed_capacity, CapacityMapCallback map,
                               ListPreparedCallback list_prepared, PrepareCallback prepare);

    std::int64_t default_capacity() const override;
    std::int64_t fixed_capacity() const override;
    std::int64_t capacity_for(std::int64_t request_size) const override;
    std::vector<std::int64_t> list_prepared() const override;
    void prepare(std::int64_t capacity) override;

private:
    std::int64_t default_capacity_;
    std::int64_t fixed_capacity_;
    CapacityMapCallback map_;
    ListPreparedCallback list_prepared_;
    PrepareCallback prepare_;
};

// The adapter's prepared capacities, sorted ascending without duplicates.
std::vector<std::int64_t> prepared_capacities(const IGraphCapacityAdapter& adapter);

// The capacity to run a request of `request_size` with (<= 0: size not
// given), prepared by the adapter when it was not prepared yet. A capacity
// taken from the prepared ones is never prepared again.
std::int64_t select_graph_capacity(GraphCapacityMode mode, IGraphCapacityAdapter& adapter, std::int64_t request_size);
// The capacity alone for a positive request size; prepares nothing.
std::int64_t select_graph_capacity_unprepared(GraphCapacityMode mode, const IGraphCapacityAdapter& adapter,
                                              std::int64_t request_size);

// 2n for 1 <= n <= 2^62 - 1.
std::int64_t double_graph_capacity_request(std::int64_t request_size);
// The smallest capacity of an ascending list that is >= request_size.
std::int64_t find_capacity_at_least(const std::vector<std::int64_t>& sorted_capacities, std::int64_t request_size);
// The first capacity in list order that is >= request_size; 0 when none is.
std::int64_t first_capacity_at_least(const std::vector<std::int64_t>& capacities, std::int64_t request_size);

// Exact names: "fixed", "tiered", "grow", "double", "unsupported".
GraphCapacityMode parse_graph_capacity_mode(const std::string& name);
// The mode's name; "unknown" outside the enumeration.
std::string graph_capacity_mode_name(GraphCapacityMode mode);
// `graph_capacity_mode`, or `default_mode` when absent or empty.
GraphCapacityMode read_graph_capacity_mode(const OptionMap& options, GraphCapacityMode default_mode);

}  // namespace engine::runtime
