/*
 * Builds the [1, C, T, F] host tensors that feed the forward graph. The sized constructor
 * zero-fills d0 x d1 x d2 x d3 values, and deepfilternet2_to_host_tensor checks a caller's shape
 * and value count before copying; dims {1, 2, 10, 96}, for example, need exactly 1920 values.
 */
#include "enhance/deepfilternet2/deepfilternet2_tensors.h"

#include <limits>
#include <stdexcept>

namespace engine::enhance {

DeepFilterNet2HostTensor::DeepFilterNet2HostTensor(std::int64_t d0, std::int64_t d1, std::int64_t d2, std::int64_t d3)
    : dims{d0, d1, d2, d3}, values(static_cast<std::size_t>(d0 * d1 * d2 * d3), 0.0f) {}

DeepFilterNet2HostTensor deepfilternet2_to_host_tensor(const std::vector<std::int64_t>& dims,
                                                       const std::vector<float>& values, const std::string& name) {
    // Only the batch dimension is fixed; C, T and F need only be at least 1.
    if (dims.size() != 4 || dims[0] != 1 || dims[1] < 1 || dims[2] < 1 || dims[3] < 1) {
        throw std::runtime_error("DeepFilterNet2 " + name + " shape must be [1,C,T,F]");
    }
    // Dims beyond the value count cannot match it; this also keeps the product in range.
    const std::int64_t limit = std::numeric_limits<std::int32_t>::max();
    if (dims[1] > limit || dims[2] > limit || dims[3] > limit ||
        static_cast<std::uint64_t>(dims[1]) * static_cast<std::uint64_t>(dims[2]) *
                static_cast<std::uint64_t>(dims[3]) !=
            values.size()) {
        throw std::runtime_error("DeepFilterNet2 " + name + " value count mismatch");
    }
    DeepFilterNet2HostTensor tensor;
    tensor.dims = {dims[0], dims[1], dims[2], dims[3]};
    // The values are copied, so the caller's vector is left as it was.
    tensor.values = values;
    return tensor;
}

}  // namespace engine::enhance
