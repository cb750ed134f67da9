/*
 * Picks a graph capacity for a request by mode from the adapter's prepared capacities, sorted and
 * de-duplicated first. The choice must be positive and at least the request; the adapter is asked
 * to prepare it only when it is not already prepared. Two adapters back the interface: a discrete
 * one rounds requests up within a configured list and refuses to prepare anything else, and a
 * mapped one forwards every question to callbacks. Helpers round up within a list, double a
 * request with an overflow check, and convert modes to and from their option names.
 */
#include "runtime/graph_capacity.h"

#include <algorithm>
#include <stdexcept>

namespace engine::runtime {
namespace {

// 2 * (2^62 - 1) = 2^63 - 2 still fits in a signed 64-bit integer; doubling anything larger would
// overflow.
constexpr std::int64_t kMaxDoublableRequest = 4611686018427387903;  // 2^62 - 1

void require_positive_request(std::int64_t request_size) {
    if (request_size < 1) throw std::runtime_error("graph capacity request size must be positive");
}

// The largest prepared capacity when there is one and it holds the request.
bool largest_prepared_fits(const std::vector<std::int64_t>& prepared, std::int64_t request_size) {
    // prepared is ascending, so back() is the largest prepared capacity.
    return !prepared.empty() && prepared.back() >= request_size;
}

std::int64_t fixed_capacity_for(const IGraphCapacityAdapter& adapter, std::int64_t request_size) {
    const std::int64_t capacity = adapter.fixed_capacity();
    if (capacity < 1) throw std::runtime_error("fixed graph capacity must be positive");
    // A request size of 0 stands for none given, so only a positive size is checked against the
    // fixed capacity.
    if (request_size > 0 && capacity < request_size) throw std::runtime_error("request exceeds fixed graph capacity");
    return capacity;
}

// The choice for a positive request size by modes 0 to 3.
std::int64_t capacity_for_request(GraphCapacityMode mode, const IGraphCapacityAdapter& adapter,
                                  const std::vector<std::int64_t>& prepared, std::int64_t request_size) {
    switch (mode) {
        case GraphCapacityMode::Fixed:
            return fixed_capacity_for(adapter, request_size);
        case GraphCapacityMode::Tiered: {
            // prepared is sorted, so lower_bound gives the smallest prepared capacity that fits;
            // e.g. prepared {256, 1024} and request 300 gives 1024, while request 2000 goes to
            // capacity_for.
            const auto fitting = std::lower_bound(prepared.begin(), prepared.end(), request_size);
            return fitting != prepared.end() ? *fitting : adapter.capacity_for(request_size);
        }
        case GraphCapacityMode::Grow:
            // Grow reuses the largest prepared graph even when a smaller one fits; e.g. prepared
            // {256, 1024} and request 100 gives 1024.
            return largest_prepared_fits(prepared, request_size) ? prepared.back() : adapter.capacity_for(request_size);
        case GraphCapacityMode::Double:
            return largest_prepared_fits(prepared, request_size)
                       ? prepared.back()
                       : adapter.capacity_for(double_graph_capacity_request(request_size));
        default:
            // Reached only for Unsupported or a value outside the enumeration; both callers reject
            // those before calling.
            throw std::logic_error("graph capacity mode without a request rule");
    }
}

// The choice when the request size is not given.
std::int64_t capacity_without_request(GraphCapacityMode mode, const IGraphCapacityAdapter& adapter,
                                      const std::vector<std::int64_t>& prepared) {
    switch (mode) {
        case GraphCapacityMode::Fixed:
            return fixed_capacity_for(adapter, 0);
        case GraphCapacityMode::Tiered:
            return adapter.default_capacity();
        default:  // Grow and Double
            // Grow and Double reuse the largest prepared graph; only with none prepared do they
            // fall back to the default.
            return prepared.empty() ? adapter.default_capacity() : prepared.back();
    }
}

bool is_request_mode(GraphCapacityMode mode) {
    return mode == GraphCapacityMode::Fixed || mode == GraphCapacityMode::Tiered || mode == GraphCapacityMode::Grow ||
           mode == GraphCapacityMode::Double;
}

// A graph smaller than its input must never be built, whatever an adapter answers.
void require_capacity_holds(std::int64_t capacity, std::int64_t request_size) {
    // Checked after the adapter answers, since a mapped adapter's callback is never validated.
    if (request_size > 0 && capacity < request_size) {
        throw std::runtime_error("graph capacity selection is smaller than the request size");
    }
}

}  // namespace

DiscreteGraphCapacityAdapter::DiscreteGraphCapacityAdapter(std::vector<std::int64_t> capacities,
                                                           ListPreparedCallback list_prepared, PrepareCallback prepare)
    : capacities_(std::move(capacities)), list_prepared_(std::move(list_prepared)), prepare_(std::move(prepare)) {
    // Sorted and de-duplicated so capacity_for and prepare can search the list; e.g. {512, 128,
    // 512} becomes {128, 512}.
    std::sort(capacities_.begin(), capacities_.end());
    capacities_.erase(std::unique(capacities_.begin(), capacities_.end()), capacities_.end());
    if (capacities_.empty()) throw std::runtime_error("discrete graph capacity list must not be empty");
    // After sorting the front is the smallest entry, so checking it covers every capacity.
    if (capacities_.front() < 1) throw std::runtime_error("discrete graph capacities must be positive");
}

std::int64_t DiscreteGraphCapacityAdapter::default_capacity() const { return capacities_.front(); }
std::int64_t DiscreteGraphCapacityAdapter::fixed_capacity() const { return capacities_.front(); }

std::int64_t DiscreteGraphCapacityAdapter::capacity_for(std::int64_t request_size) const {
    // Throws when the request is not positive or exceeds the largest configured capacity.
    return find_capacity_at_least(capacities_, request_size);
}

std::vector<std::int64_t> DiscreteGraphCapacityAdapter::list_prepared() const { return list_prepared_(); }

void DiscreteGraphCapacityAdapter::prepare(std::int64_t capacity) {
    // Only a listed capacity may be prepared, whatever the callback could build.
    if (!std::binary_search(capacities_.begin(), capacities_.end(), capacity)) {
        throw std::runtime_error("selected graph capacity is not configured");
    }
    prepare_(capacity);
}

MappedGraphCapacityAdapter::MappedGraphCapacityAdapter(std::int64_t default_capacity, std::int64_t fixed_capacity,
                                                       CapacityMapCallback map, ListPreparedCallback list_prepared,
                                                       PrepareCallback prepare)
    : default_capacity_(default_capacity),
      fixed_capacity_(fixed_capacity),
      map_(std::move(map)),
      list_prepared_(std::move(list_prepared)),
      prepare_(std::move(prepare)) {}

std::int64_t MappedGraphCapacityAdapter::default_capacity() const { return default_capacity_; }
std::int64_t MappedGraphCapacityAdapter::fixed_capacity() const { return fixed_capacity_; }
std::int64_t MappedGraphCapacityAdapter::capacity_for(std::int64_t request_size) const { return map_(request_size); }
std::vector<std::int64_t> MappedGraphCapacityAdapter::list_prepared() const { return list_prepared_(); }
void MappedGraphCapacityAdapter::prepare(std::int64_t capacity) { prepare_(capacity); }

std::vector<std::int64_t> prepared_capacities(const IGraphCapacityAdapter& adapter) {
    std::vector<std::int64_t> prepared = adapter.list_prepared();
    std::sort(prepared.begin(), prepared.end());
    prepared.erase(std::unique(prepared.begin(), prepared.end()), prepared.end());
    return prepared;
}

std::int64_t select_graph_capacity(GraphCapacityMode mode, IGraphCapacityAdapter& adapter, std::int64_t request_size) {
    const std::vector<std::int64_t> prepared = prepared_capacities(adapter);
    if (mode == GraphCapacityMode::Unsupported) throw std::runtime_error("graph capacity mode is unsupported");
    if (!is_request_mode(mode)) throw std::runtime_error("graph capacity selection must be positive");
    // A request size of 0 or less follows the no-request rule.
    const std::int64_t capacity = request_size > 0 ? capacity_for_request(mode, adapter, prepared, request_size)
                                                   : capacity_without_request(mode, adapter, prepared);
    // Catches a non-positive default or mapped capacity before it reaches prepare.
    if (capacity < 1) throw std::runtime_error("graph capacity selection must be positive");
    require_capacity_holds(capacity, request_size);
    // A capacity already in the prepared list is returned without calling prepare.
    if (!std::binary_search(prepared.begin(), prepared.end(), capacity)) adapter.prepare(capacity);
    return capacity;
}

std::int64_t select_graph_capacity_unprepared(GraphCapacityMode mode, const IGraphCapacityAdapter& adapter,
                                              std::int64_t request_size) {
    // Unlike select_graph_capacity, a size of 0 or less is refused here instead of taking a
    // default.
    require_positive_request(request_size);
    const std::vector<std::int64_t> prepared = prepared_capacities(adapter);
    if (mode == GraphCapacityMode::Unsupported) throw std::runtime_error("graph capacity mode is unsupported");
    if (!is_request_mode(mode)) throw std::runtime_error("unknown graph capacity mode");
    const std::int64_t capacity = capacity_for_request(mode, adapter, prepared, request_size);
    require_capacity_holds(capacity, request_size);
    return capacity;
}

std::int64_t double_graph_capacity_request(std::int64_t request_size) {
    require_positive_request(request_size);
    if (request_size > kMaxDoublableRequest) {
        throw std::runtime_error("graph capacity request size is too large to double");
    }
    return request_size * 2;
}

// The list must be ascending for lower_bound; e.g. {128, 512, 2048} and request 600 gives 2048,
// and request 3000 throws.
std::int64_t find_capacity_at_least(const std::vector<std::int64_t>& sorted_capacities, std::int64_t request_size) {
    require_positive_request(request_size);
    if (sorted_capacities.empty()) throw std::runtime_error("graph capacity list must not be empty");
    const auto fitting = std::lower_bound(sorted_capacities.begin(), sorted_capacities.end(), request_size);
    if (fitting == sorted_capacities.end()) throw std::runtime_error("request exceeds configured graph capacity");
    return *fitting;
}

// Scans in list order, so an unsorted list gives the first fitting entry, not the smallest; e.g.
// {512, 128} with request 100 gives 512. Returns 0 rather than throwing, and 0 is never a valid
// capacity.
std::int64_t first_capacity_at_least(const std::vector<std::int64_t>& capacities, std::int64_t request_size) {
    const auto fitting = std::find_if(capacities.begin(), capacities.end(),
                                      [request_size](std::int64_t capacity) { return capacity >= request_size; });
    return fitting != capacities.end() ? *fitting : 0;
}

GraphCapacityMode parse_graph_capacity_mode(const std::string& name) {
    // Names must match exactly; no case folding or trimming is done.
    if (name == "fixed") return GraphCapacityMode::Fixed;
    if (name == "tiered") return GraphCapacityMode::Tiered;
    if (name == "grow") return GraphCapacityMode::Grow;
    if (name == "double") return GraphCapacityMode::Double;
    if (name == "unsupported") return GraphCapacityMode::Unsupported;
    throw std::runtime_error("unsupported graph capacity mode: " + name);
}

std::string graph_capacity_mode_name(GraphCapacityMode mode) {
    switch (mode) {
        case GraphCapacityMode::Fixed:
            return "fixed";
        case GraphCapacityMode::Tiered:
            return "tiered";
        case GraphCapacityMode::Grow:
            return "grow";
        case GraphCapacityMode::Double:
            return "double";
        case GraphCapacityMode::Unsupported:
            return "unsupported";
    }
    // Reached only by a value cast from outside the enumeration.
    return "unknown";
}

GraphCapacityMode read_graph_capacity_mode(const OptionMap& options, GraphCapacityMode default_mode) {
    const auto it = options.find("graph_capacity_mode");
    // An empty value counts as absent, so the option set to an empty string keeps the default.
    if (it == options.end() || it->second.empty()) return default_mode;
    return parse_graph_capacity_mode(it->second);
}

}  // namespace engine::runtime
