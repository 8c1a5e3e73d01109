// Red-black tree balancing. The rules kept: every node is red or black,
// the root is black, a red node has no red child, and every path from a
// node down to a leaf passes the same number of black nodes.
#include "kernel/rbtree.h"

namespace {

typedef struct rb_node node_t;

int colour(const node_t *n) { return n->__rb_parent_color & 1; }
void set_parent(node_t *n, node_t *parent) { n->__rb_parent_color = (unsigned long)parent | (n->__rb_parent_color & 1); }
void set_colour(node_t *n, int c) { n->__rb_parent_color = (n->__rb_parent_color & ~1UL) | (unsigned long)c; }
void make_black(node_t *n) { set_colour(n, RB_BLACK); }
void make_red(node_t *n) { set_colour(n, RB_RED); }

// Points whatever referred to old_child (parent's link or the root) at new_child.
void relink(node_t *old_child, node_t *new_child, node_t *parent, struct rb_root *root)
{
	if (!parent)
		root->rb_node = new_child;
	else if (parent->rb_left == old_child)
		parent->rb_left = new_child;
	else
		parent->rb_right = new_child;
}

// x's right child takes x's place; x becomes its left child.
void rotate_left(node_t *x, struct rb_root *root)
{
	node_t *y = x->rb_right;
	x->rb_right = y->rb_left;
	if (y->rb_left)
		set_parent(y->rb_left, x);
	node_t *p = rb_parent(x);
	set_parent(y, p);
	relink(x, y, p, root);
	y->rb_left = x;
	set_parent(x, y);
}

// x's left child takes x's place; x becomes its right child.
void rotate_right(node_t *x, struct rb_root *root)
{
	node_t *y = x->rb_left;
	x->rb_left = y->rb_right;
	if (y->rb_right)
		set_parent(y->rb_right, x);
	node_t *p = rb_parent(x);
	set_parent(y, p);
	relink(x, y, p, root);
	y->rb_right = x;
	set_parent(x, y);
}

node_t *leftmost(node_t *n)
{
	while (n->rb_left)
		n = n->rb_left;
	return n;
}

node_t *rightmost(node_t *n)
{
	while (n->rb_right)
		n = n->rb_right;
	return n;
}

// x (possibly null, child of parent) has one black too few on its paths.
void repair_after_erase(node_t *x, node_t *parent, struct rb_root *root)
{
	while (x != root->rb_node && rb_is_black(x)) {
		if (x == parent->rb_left) {
			node_t *w = parent->rb_right;
			if (rb_is_red(w)) {
				make_black(w);
				make_red(parent);
				rotate_left(parent, root);
				w = parent->rb_right;
			}
			if (rb_is_black(w->rb_left) && rb_is_black(w->rb_right)) {
				make_red(w);
				x = parent;
				parent = rb_parent(x);
				continue;
			}
			if (rb_is_black(w->rb_right)) {
				make_black(w->rb_left);
				make_red(w);
				rotate_right(w, root);
				w = parent->rb_right;
			}
			set_colour(w, colour(parent));
			make_black(parent);
			make_black(w->rb_right);
			rotate_left(parent, root);
		} else {
			node_t *w = parent->rb_left;
			if (rb_is_red(w)) {
				make_black(w);
				make_red(parent);
				rotate_right(parent, root);
				w = parent->rb_left;
			}
			if (rb_is_black(w->rb_left) && rb_is_black(w->rb_right)) {
				make_red(w);
				x = parent;
				parent = rb_parent(x);
				continue;
			}
			if (rb_is_black(w->rb_left)) {
				make_black(w->rb_right);
				make_red(w);
				rotate_left(w, root);
				w = parent->rb_left;
			}
			set_colour(w, colour(parent));
			make_black(parent);
			make_black(w->rb_left);
			rotate_right(parent, root);
		}
		x = root->rb_node;
		break;
	}
	if (x)
		make_black(x);
}

node_t *leftdeep(node_t *n)
{
	for (;;) {
		if (n->rb_left)
			n = n->rb_left;
		else if (n->rb_right)
			n = n->rb_right;
		else
			return n;
	}
}

} // namespace

void rb_insert_color(struct rb_node *n, struct rb_root *root)
{
	for (;;) {
		node_t *p = rb_parent(n);
		if (!p) {
			make_black(n);
			return;
		}
		if (rb_is_black(p))
			return;
		node_t *g = rb_parent(p);	// p is red, so not the root
		bool left_side = p == g->rb_left;
		node_t *uncle = left_side ? g->rb_right : g->rb_left;
		if (rb_is_red(uncle)) {
			// Push the red up: the grandparent may now clash with its parent.
			make_black(p);
			make_black(uncle);
			make_red(g);
			n = g;
			continue;
		}
		if (left_side) {
			if (n == p->rb_right) {
				rotate_left(p, root);
				p = n;
			}
			make_black(p);
			make_red(g);
			rotate_right(g, root);
		} else {
			if (n == p->rb_left) {
				rotate_right(p, root);
				p = n;
			}
			make_black(p);
			make_red(g);
			rotate_left(g, root);
		}
		return;
	}
}

void rb_erase(struct rb_node *z, struct rb_root *root)
{
	node_t *x, *x_parent;
	int removed_colour;
	if (!z->rb_left || !z->rb_right) {
		// z has at most one child, which takes its place.
		x = z->rb_left ? z->rb_left : z->rb_right;
		x_parent = rb_parent(z);
		removed_colour = colour(z);
		relink(z, x, x_parent, root);
		if (x)
			set_parent(x, x_parent);
	} else {
		// z's successor y leaves its own place and takes z's, colour and all.
		node_t *y = leftmost(z->rb_right);
		removed_colour = colour(y);
		x = y->rb_right;
		if (rb_parent(y) == z) {
			x_parent = y;
		} else {
			x_parent = rb_parent(y);
			relink(y, x, x_parent, root);
			if (x)
				set_parent(x, x_parent);
			y->rb_right = z->rb_right;
			set_parent(y->rb_right, y);
		}
		relink(z, y, rb_parent(z), root);
		y->__rb_parent_color = z->__rb_parent_color;
		y->rb_left = z->rb_left;
		set_parent(y->rb_left, y);
	}
	if (removed_colour == RB_BLACK)
		repair_after_erase(x, x_parent, root);
}

void rb_replace_node(struct rb_node *victim, struct rb_node *new_node, struct rb_root *root)
{
	node_t *parent = rb_parent(victim);
	*new_node = *victim;
	if (victim->rb_left)
		set_parent(victim->rb_left, new_node);
	if (victim->rb_right)
		set_parent(victim->rb_right, new_node);
	relink(victim, new_node, parent, root);
}

struct rb_node *rb_first(const struct rb_root *root)
{
	return root->rb_node ? leftmost(root->rb_node) : nullptr;
}

struct rb_node *rb_last(const struct rb_root *root)
{
	return root->rb_node ? rightmost(root->rb_node) : nullptr;
}

struct rb_node *rb_next(const struct rb_node *node)
{
	if (RB_EMPTY_NODE(node))
		return nullptr;
	if (node->rb_right)
		return leftmost(node->rb_right);
	node_t *p;
	while ((p = rb_parent(node)) && node == p->rb_right)
		node = p;
	return p;
}

struct rb_node *rb_prev(const struct rb_node *node)
{
	if (RB_EMPTY_NODE(node))
		return nullptr;
	if (node->rb_left)
		return rightmost(node->rb_left);
	node_t *p;
	while ((p = rb_parent(node)) && node == p->rb_left)
		node = p;
	return p;
}

struct rb_node *rb_first_postorder(const struct rb_root *root)
{
	return root->rb_node ? leftdeep(root->rb_node) : nullptr;
}

struct rb_node *rb_next_postorder(const struct rb_node *node)
{
	if (!node)
		return nullptr;
	node_t *p = rb_parent(node);
	if (p && node == p->rb_left && p->rb_right)
		return leftdeep(p->rb_right);
	return p;
}
