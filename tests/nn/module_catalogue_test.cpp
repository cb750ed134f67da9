/*
 * Checks the module catalogue from two sides. First, its descriptor table must be complete and
 * consistently indexed by kind and by name. Second, chosen entries must list the categories, ports
 * and description that the module builders expect. Port lists are compared as one flattened string
 * from port_names, so a single equality covers order, names, parameter marks and optional marks
 * together.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "nn/module_catalogue.h"

namespace {

using namespace engine::nn;

// Flattens a port array into a comma-separated string, adding "(P)" to parameter ports and "?" to
// optional ones. For example, a parameter weight and an optional parameter bias become
// "weight(P),bias(P)?". A count of zero gives an empty string.
std::string port_names(const ModulePortDescriptor* ports, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += (i ? "," : "") + std::string(ports[i].name);
        // "(P)" is appended before "?", so an optional parameter always reads as name(P)?, the
        // form the expected strings use.
        if (ports[i].kind == kParameter) out += "(P)";
        if (ports[i].optional) out += "?";
    }
    return out;
}

TEST(ModuleCatalogue, EveryKindHasOneEntryReachedByKindAndByName) {
    // ASSERT stops the test if the size is not exactly 73, so the loop below never walks a table
    // of some other length.
    ASSERT_EQ(module_catalogue_size(), 73u);
    std::set<std::string> names;
    for (size_t i = 0; i < module_catalogue_size(); ++i) {
        const ModuleDescriptor& entry = module_catalogue()[i];
        // set::insert reports false for a repeat, so a duplicated name fails here and is printed
        // with the failure.
        EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
        // Entry i must be the descriptor for the ModuleKind whose value is i. This ties enum order
        // to table order, and comparing addresses shows the lookup hands back the table entry
        // itself.
        EXPECT_EQ(&module_descriptor(static_cast<ModuleKind>(i)), &entry);
        EXPECT_EQ(find_module_descriptor(entry.name), &entry);
        // Two lookups of the same kind must give the same address.
        EXPECT_EQ(&module_descriptor(static_cast<ModuleKind>(i)), &module_descriptor(static_cast<ModuleKind>(i)));
        EXPECT_GT(entry.input_count, 0u) << entry.name;
        EXPECT_GT(entry.output_count, 0u) << entry.name;
    }
    // An unknown name yields null instead of raising an error.
    EXPECT_EQ(find_module_descriptor("NoSuchModule"), nullptr);
}

TEST(ModuleCatalogue, PortsFollowTheBuilds) {
    struct Case {
        ModuleKind kind;
        const char* category;
        std::string inputs;
        std::string outputs;
    };
    const std::vector<Case> cases = {
        {ModuleKind::SnakeBeta1d, "nn.activation", "input,alpha(P),beta(P)", "output"},
        {ModuleKind::Conv1d, "nn.conv", "input,weight(P),bias(P)?", "output"},
        {ModuleKind::TimeMask4d, "tensor.mask", "input,mask", "output"},
        {ModuleKind::LSTMSequence, "nn.recurrent",
         "input,initial_hidden,initial_cell,weight_ih(P),weight_hh(P),bias_ih(P),bias_hh(P)", "sequence,hidden,cell"},
        {ModuleKind::ScaledDotProductAttention, "nn.attention", "q_heads,k_heads,v_heads", "context"},
        {ModuleKind::QwenDecoderLayer, "nn.block", "input", "output"},
        {ModuleKind::FastKVSetRows, "tensor.optimization", "cache,row,row_index", "output"},
    };
    for (const auto& c : cases) {
        const ModuleDescriptor& d = module_descriptor(c.kind);
        EXPECT_STREQ(d.category, c.category) << d.name;
        EXPECT_EQ(port_names(d.inputs, d.input_count), c.inputs) << d.name;
        EXPECT_EQ(port_names(d.outputs, d.output_count), c.outputs) << d.name;
    }
    const ModuleDescriptor& bilstm = module_descriptor(ModuleKind::BidirectionalLSTM);
    EXPECT_EQ(bilstm.input_count, 13u);
    EXPECT_EQ(bilstm.output_count, 5u);
    EXPECT_STREQ(module_descriptor(ModuleKind::FastKVSetRows).description,
                 "Appends one or more flattened KV rows into a cache tensor using ggml_set_rows.");
}

}  // namespace
