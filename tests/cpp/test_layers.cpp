// Layers and modules from C++: recording rules, dense initialisation and the module tree.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>

#include "core/engine_rng.h"
#include "core/module.h"
#include "layers/activation.h"
#include "layers/dense_layer.h"
#include "matrix_testing.h"
#include "sequential_model.h"

using lumarc::testing::close;
using lumarc::testing::mat;
using lumarc::testing::Sequential;
using velkor::autograd::Matrix;
using velkor::autograd::Tape;
using velkor::autograd::Tensor;
using velkor::core::Layer;
using velkor::layers::DenseLayer;
using velkor::layers::LeakyReLULayer;
using velkor::layers::ReLULayer;

// With recording off, the forward pass still computes its values, but the result needs no gradient
// and no op is stored, even though the input asks for gradients.
TEST(ActivationLayers, RecordOnlyOnRecordingTapes) {
  for (bool record : {false, true}) {
    Tape tape(record);
    Tensor* x = tape.push_tensor(mat({{-1, 0, 2}}), true);
    Tensor* y = ReLULayer().forward(tape, *x);
    EXPECT_EQ(y->data, mat({{0, 0, 2}}));
    EXPECT_EQ(y->requires_grad, record);
    EXPECT_EQ(tape.ops.size(), record ? 1u : 0u);
  }
  Tape tape;
  Tensor* frozen = tape.push_tensor(mat({{-1, 0, 2}}), false);
  Tensor* y = LeakyReLULayer(0.2f).forward(tape, *frozen);
  EXPECT_FALSE(y->requires_grad);
  EXPECT_EQ(tape.ops.size(), 1u) << "the op is recorded even when no gradient flows";
  EXPECT_TRUE(close(y->data, mat({{-0.2f, 0, 2}})));
  EXPECT_FLOAT_EQ(LeakyReLULayer().param, 0.01f);
}

TEST(DenseLayer, InitialisationFollowsTheDraws) {
  // The layer draws its weights from the shared engine while it is constructed, so the seed must
  // be set first for the reference engine to follow the same sequence.
  velkor::core::set_seed(123);
  DenseLayer layer(4, 2);
  std::mt19937 reference(123);
  // limit = sqrt(6 / 6) = 1, so each weight is fma(2, u * 2^-32, -1).
  for (int k = 0; k < 8; ++k) {
    const float r = static_cast<float>(reference()) * 0x1p-32f;
    // The comparison is exact. fma rounds once, so a separate multiply and add could differ in the
    // last bit.
    EXPECT_EQ(layer.weight.data.data()[k], std::fma(2.0f, r, -1.0f)) << k;
  }
  EXPECT_TRUE(layer.bias.data.isZero());
  EXPECT_TRUE(layer.weight.grad.isZero());
  // Engine equality compares the whole state, so one draw too many or too few fails here even when
  // the weights match.
  EXPECT_EQ(velkor::core::engine_rng(), reference) << "exactly one draw per weight";
}

TEST(DenseLayer, EmptyLayersDrawNothing) {
  velkor::core::set_seed(5);
  // With no inputs there is no weight to draw, yet the bias keeps its full 1 x 5 shape and the
  // engine stays as seeded.
  DenseLayer empty(0, 5);
  EXPECT_EQ(empty.weight.data.rows(), 0);
  EXPECT_EQ(empty.bias.data, Matrix::Zero(1, 5));
  EXPECT_EQ(velkor::core::engine_rng(), std::mt19937(5));
}

TEST(DenseLayer, RefusesNegativeAndOversizedShapes) {
  EXPECT_THROW(DenseLayer(-1, 3), std::invalid_argument);
  // This asks for 10^10 floats, about 40 GB; the size is positive, so the refusal is a failed
  // allocation and not a bad argument.
  EXPECT_THROW(DenseLayer(100000, 100000), std::bad_alloc);
}

TEST(DenseLayer, ForwardRecordsProductThenBias) {
  DenseLayer layer(2, 3);
  layer.weight.data = mat({{1, 2, 3}, {4, 5, 6}});
  layer.bias.data = mat({{0.5f, 0.5f, 0.5f}});
  Tape tape;
  Tensor* x = tape.push_tensor(mat({{1, 1}, {0, 2}}), false);
  Tensor* y = layer.forward(tape, *x);
  // The single bias row is added to each product row: the first element is 1*1 + 1*4 + 0.5 = 5.5
  // in row 0 and 0*1 + 2*4 + 0.5 = 8.5 in row 1.
  EXPECT_EQ(y->data, mat({{5.5f, 7.5f, 9.5f}, {8.5f, 10.5f, 12.5f}}));
  EXPECT_EQ(tape.ops.size(), 2u);
  // The input was pushed first as tensor 0, so tensor 1 is the product; it needs gradients
  // although the input does not.
  EXPECT_TRUE(tape.tensors[1].requires_grad) << "the product needs gradients for the weight";

  Tensor* wrong = tape.push_tensor(mat({{1, 2, 3}}), false);
  try {
    layer.forward(tape, *wrong);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "DenseLayer: input has 3 columns, layer expects 2");
  }
}

TEST(DenseLayer, RecordedOpsKeepTheLayerAlive) {
  Tape tape;
  Tensor* x = tape.push_tensor(mat({{1, 2}}), false);
  std::weak_ptr<DenseLayer> watch;
  {
    auto layer = std::make_shared<DenseLayer>(2, 1);
    watch = layer;
    // Setting the output gradient to ones seeds the backward pass, and the layer's only named
    // owner goes away at the end of this scope.
    layer->forward(tape, *x)->grad.setOnes();
  }
  ASSERT_FALSE(watch.expired());
  tape.backward();
  // The weight gradient is the transposed input times the seed, (1, 2)^T * 1. Computing it after
  // the scope has ended requires the recorded ops to own the layer.
  EXPECT_EQ(watch.lock()->weight.grad, mat({{1}, {2}}));
  tape.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(Module, ParametersFollowChildrenInOrder) {
  auto inner = std::make_shared<Sequential>();
  auto d1 = std::make_shared<DenseLayer>(2, 3);
  auto d2 = std::make_shared<DenseLayer>(3, 1);
  inner->add_module(d2);
  Sequential outer;
  outer.add_module(d1);
  outer.add_module(std::make_shared<ReLULayer>());
  outer.add_module(inner);
  // d1 is added a second time on purpose: parameters() does not remove duplicates, so its weight
  // and bias are listed twice, while the ReLU adds none.
  outer.add_module(d1);
  const auto params = outer.parameters();
  const std::vector<Tensor*> expected{&d1->weight, &d1->bias,   &d2->weight,
                                      &d2->bias,   &d1->weight, &d1->bias};
  EXPECT_EQ(params, expected);
}

TEST(Module, RefusesToContainItself) {
  auto a = std::make_shared<Sequential>();
  auto b = std::make_shared<Sequential>();
  a->add_module(b);
  EXPECT_THROW(a->add_module(a), std::invalid_argument);
  // a already holds b, so this would close the loop a -> b -> a; modules owning each other through
  // shared pointers would never be freed.
  EXPECT_THROW(b->add_module(a), std::invalid_argument);
  EXPECT_THROW(a->add_module(nullptr), std::invalid_argument);
  // A refused add must leave both child lists as they were.
  EXPECT_EQ(a->children.size(), 1u);
  EXPECT_TRUE(b->children.empty());
}

TEST(Module, RefusesACycleThroughASharedDescendant) {
  // a -> b -> shared and a -> shared: adding a below shared must still be found.
  auto a = std::make_shared<Sequential>();
  auto b = std::make_shared<Sequential>();
  auto shared = std::make_shared<Sequential>();
  b->add_module(shared);
  a->add_module(b);
  a->add_module(shared);
  EXPECT_THROW(shared->add_module(a), std::invalid_argument);
  EXPECT_THROW(shared->add_module(b), std::invalid_argument);
  // Being below a does not block b from growing; only a child that leads back to b is refused.
  EXPECT_NO_THROW(b->add_module(std::make_shared<Sequential>()));
}

TEST(Module, DeepNestingIsWalkedAndDestroyedWithoutRecursion) {
  constexpr int kLevels = 200000;  // far deeper than any stack would take recursively
  auto dense = std::make_shared<DenseLayer>(2, 1);
  std::weak_ptr<Layer> bottom_module;
  {
    auto inner = std::make_shared<Sequential>();
    inner->add_module(dense);
    // The weak pointer lets the test reach the lowest container later without keeping the chain
    // alive.
    bottom_module = inner;
    for (int i = 0; i < kLevels; ++i) {
      auto outer = std::make_shared<Sequential>();
      outer->add_module(inner);
      inner = outer;
    }
    const std::vector<Tensor*> expected{&dense->weight, &dense->bias};
    EXPECT_EQ(inner->parameters(), expected);
    // Adding the top below the bottom makes the cycle search go through all the levels before it
    // can refuse.
    EXPECT_THROW(std::static_pointer_cast<Sequential>(bottom_module.lock())->add_module(inner),
                 std::invalid_argument);
  }
  // The top container lost its last owner at the end of the scope, which releases the whole chain.
  EXPECT_TRUE(bottom_module.expired());
  EXPECT_EQ(dense.use_count(), 1) << "the chain is gone, the shared layer is not";
}

TEST(Module, PredictRecordsNothingAndCopiesTheOutput) {
  auto dense = std::make_shared<DenseLayer>(2, 2);
  dense->weight.data = mat({{1, 0}, {0, -1}});
  dense->weight.grad.setConstant(4);
  Sequential model;
  model.add_module(dense);
  model.add_module(std::make_shared<ReLULayer>());
  Matrix x = mat({{1, 2}, {-3, -4}});
  // Row 0 gives (1, -2) and row 1 gives (-3, 4) before the ReLU clears the negatives; the bias is
  // still zero from construction.
  EXPECT_EQ(model.predict(x), mat({{1, 0}, {0, 4}}));
  // The gradient set beforehand must survive, since predicting neither clears nor adds to it.
  EXPECT_TRUE((dense->weight.grad.array() == 4).all());
  EXPECT_EQ(model.predict(Matrix(0, 2)).rows(), 0);
}
