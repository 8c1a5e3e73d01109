// Red-black trees: the colouring rules hold after every insert and erase,
// and walks in every direction see the keys in order.
#include "kernel/rbtree.h"
#include <gtest/gtest.h>
#include <random>

namespace {

struct Item {
	struct rb_node node;
	int key;
};

// Strict order for rb_add: an equal key is not less, so it goes to the right of those already
// there.
bool item_less(struct rb_node *a, const struct rb_node *b)
{
	return rb_entry(a, Item, node)->key < rb_entry(b, const Item, node)->key;
}

int key_cmp(const void *key, const struct rb_node *n)
{
	int k = *static_cast<const int *>(key), nk = rb_entry(n, const Item, node)->key;
	// Compares instead of subtracting, which could overflow; k > nk gives 1 or 0.
	return k < nk ? -1 : k > nk;
}

// Checks the subtree at n: parent links, key order, no red node with a red
// child, equal black counts on every path. Returns the black height.
int check_subtree(const struct rb_node *n, const struct rb_node *parent, const int *lo, const int *hi)
{
	// An empty subtree counts as one black leaf, so a lone black node has height 2.
	if (!n)
		return 1;
	EXPECT_EQ(rb_parent(n), parent);
	int key = rb_entry(n, const Item, node)->key;
	// A null bound means no limit on that side. Bounds are inclusive because rotations can leave
	// equal keys on either side of a node.
	if (lo) {
		EXPECT_GE(key, *lo);
	}
	if (hi) {
		EXPECT_LE(key, *hi);
	}
	if (rb_is_red(n)) {
		EXPECT_FALSE(rb_is_red(n->rb_left)) << "red-red at " << key;
		EXPECT_FALSE(rb_is_red(n->rb_right)) << "red-red at " << key;
	}
	int left = check_subtree(n->rb_left, n, lo, &key);
	int right = check_subtree(n->rb_right, n, &key, hi);
	EXPECT_EQ(left, right) << "black heights differ below " << key;
	// Either side would do, as the two heights were just compared.
	return left + rb_is_black(n);
}

// The multiset is the reference: both walks must give exactly its keys, duplicates included, so a
// lost or repeated node shows up even when the colours are right.
void check_tree(const struct rb_root *root, const std::multiset<int> &expected)
{
	if (root->rb_node) {
		EXPECT_TRUE(rb_is_black(root->rb_node));
	}
	check_subtree(root->rb_node, nullptr, nullptr, nullptr);
	std::vector<int> forward, backward;
	for (struct rb_node *n = rb_first(root); n; n = rb_next(n))
		forward.push_back(rb_entry(n, Item, node)->key);
	for (struct rb_node *n = rb_last(root); n; n = rb_prev(n))
		backward.push_back(rb_entry(n, Item, node)->key);
	std::reverse(backward.begin(), backward.end());
	EXPECT_EQ(forward, std::vector<int>(expected.begin(), expected.end()));
	EXPECT_EQ(backward, forward);
	EXPECT_EQ(RB_EMPTY_ROOT(root), expected.empty());
}

void insert(struct rb_root *root, Item *item)
{
	// link points at the child pointer the new node will fill. In an empty tree that is the root
	// pointer itself, with a null parent.
	struct rb_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		link = item->key < rb_entry(parent, Item, node)->key ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&item->node, parent, link);
	// rb_link_node only hangs the node in as a leaf; this step restores the colouring rules and
	// must follow it.
	rb_insert_color(&item->node, root);
}

TEST(Rbtree, RulesHoldThroughIncreasingInsertsAndErases)
{
	constexpr int N = 600;
	// Sized once and never grown, because the tree points into the items and a reallocation would
	// leave those links dangling.
	std::vector<Item> items(N);
	struct rb_root root = RB_ROOT;
	std::multiset<int> keys;
	for (int i = 0; i < N; i++) {
		// Rising keys always go in at the far right, so the tree would become a list without
		// rebalancing.
		items[i].key = i;
		insert(&root, &items[i]);
		keys.insert(i);
		check_tree(&root, keys);
		// Stops at the first broken state, before later steps bury it in repeated failures.
		if (HasFailure())
			return;
	}
	// Black height of a red-black tree of N nodes is at most log2(N + 1) + 1.
	EXPECT_LE(check_subtree(root.rb_node, nullptr, nullptr, nullptr), 11);

	// Every other key, then the rest in a shuffled order.
	std::vector<int> order;
	for (int i = 0; i < N; i += 2)
		order.push_back(i);
	std::vector<int> rest;
	for (int i = 1; i < N; i += 2)
		rest.push_back(i);
	// A fixed seed makes a failing order repeatable.
	std::shuffle(rest.begin(), rest.end(), std::mt19937(7));
	order.insert(order.end(), rest.begin(), rest.end());
	for (int k : order) {
		rb_erase(&items[k].node, &root);
		keys.erase(keys.find(k));
		check_tree(&root, keys);
		if (HasFailure())
			return;
	}
	EXPECT_TRUE(RB_EMPTY_ROOT(&root));
}

TEST(Rbtree, RandomMixOfInsertsAndErasesWithDuplicates)
{
	std::mt19937 rng(42);
	std::vector<Item> items(400);
	std::vector<bool> in_tree(items.size(), false);
	struct rb_root root = RB_ROOT;
	std::multiset<int> keys;
	for (int step = 0; step < 3000; step++) {
		size_t i = rng() % items.size();
		if (in_tree[i]) {
			rb_erase(&items[i].node, &root);
			// Erases through an iterator to drop a single copy; erasing by value would remove all
			// equal keys.
			keys.erase(keys.find(items[i].key));
		} else {
			// A key may change only while its node is out of the tree, or the order would break.
			items[i].key = int(rng() % 100);	// many equal keys
			rb_add(&items[i].node, &root, item_less);
			keys.insert(items[i].key);
		}
		in_tree[i] = !in_tree[i];
		// A check visits the whole tree, so it runs on every 50th step and once more at the end.
		if (step % 50 == 0)
			check_tree(&root, keys);
	}
	check_tree(&root, keys);
	for (int k = 0; k < 100; k++) {
		struct rb_node *found = rb_find(&k, &root, key_cmp);
		EXPECT_EQ(found != nullptr, keys.count(k) > 0) << k;
		if (found) {
			// With duplicates any of the equal nodes may be found, so the key is compared and not
			// the node.
			EXPECT_EQ(rb_entry(found, Item, node)->key, k);
		}
	}
}

TEST(Rbtree, ReplacePostorderAndCachedLeftmost)
{
	std::vector<Item> items(50);
	struct rb_root root = RB_ROOT;
	std::multiset<int> keys;
	for (int i = 0; i < 50; i++) {
		// 37 and 50 share no factor, so this yields each of 0 to 49 once in a scattered order; i =
		// 10 gives 370 % 50 = 20.
		items[i].key = (i * 37) % 50;
		insert(&root, &items[i]);
		keys.insert(items[i].key);
	}
	// The replacement takes over the old node's place without any comparison, so it must carry the
	// same key.
	Item stand_in{{}, items[10].key};
	rb_replace_node(&items[10].node, &stand_in.node, &root);
	check_tree(&root, keys);
	EXPECT_EQ(rb_find(&stand_in.key, &root, key_cmp), &stand_in.node);

	// Post-order: every node after its children, each node once.
	std::set<const Item *> seen;
	Item *pos, *n;
	rbtree_postorder_for_each_entry_safe(pos, n, &root, node) {
		for (struct rb_node *child : {pos->node.rb_left, pos->node.rb_right})
			if (child) {
				EXPECT_TRUE(seen.count(rb_entry(child, Item, node)));
			}
		EXPECT_TRUE(seen.insert(pos).second);
	}
	EXPECT_EQ(seen.size(), 50u);

	struct rb_root_cached cached = RB_ROOT_CACHED;
	Item a{{}, 5}, b{{}, 3}, c{{}, 9};
	for (Item *it : {&a, &b, &c}) {
		struct rb_node **link = &cached.rb_root.rb_node, *parent = nullptr;
		// Stays true only if the descent never turns right: 5 enters an empty tree, 3 goes left of
		// it and becomes leftmost, 9 goes right and does not.
		bool leftmost = true;
		while (*link) {
			parent = *link;
			if (it->key < rb_entry(parent, Item, node)->key) {
				link = &parent->rb_left;
			} else {
				link = &parent->rb_right;
				leftmost = false;
			}
		}
		rb_link_node(&it->node, parent, link);
		rb_insert_color_cached(&it->node, &cached, leftmost);
	}
	EXPECT_EQ(rb_first_cached(&cached), &b.node);
	// Erasing the leftmost node must also move the cached pointer to its successor, here from 3 to
	// 5.
	rb_erase_cached(&b.node, &cached);
	EXPECT_EQ(rb_first_cached(&cached), &a.node);
	// Marks the node as belonging to no tree, which makes rb_next return null instead of following
	// its old links.
	RB_CLEAR_NODE(&b.node);
	EXPECT_TRUE(RB_EMPTY_NODE(&b.node));
	EXPECT_EQ(rb_next(&b.node), nullptr);
}

} // namespace
