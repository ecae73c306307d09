"""The stand-in host's executor where the host's behaviour is subtle: mapping over lists,
blockers and their messages, the lazy-input loop, interrupts, hidden values, results, the
expansion's result slots, and the validation of a prompt (the wildcard rule included)."""

import pytest

from standin_host import ANY, AnyType, ExecutionBlocker, InterruptProcessingException, PromptRefused
from standin_host.schema import ComfyNode, HiddenHolder, Input, NodeOutput, Output, Schema

pytestmark = pytest.mark.both


def classic(host, class_type, function, *, inputs=None, optional=None, hidden=None, returns=(ANY,), **attributes):
    """Registers a classic class whose function is `function` (keyword arguments only) and
    whose inputs are `inputs` (name -> type or (type, options)), every call recorded in `calls`."""

    def spec(value):
        return value if isinstance(value, tuple) else (value, {})

    declaration = {"required": {name: spec(t) for name, t in (inputs or {}).items()}}
    if optional:
        declaration["optional"] = {name: spec(t) for name, t in optional.items()}
    if hidden:
        declaration["hidden"] = dict(hidden)
    calls = []

    def run(self, **kwargs):
        calls.append(kwargs)
        return function(**kwargs)

    namespace = {
        "INPUT_TYPES": classmethod(lambda cls: declaration),
        "RETURN_TYPES": returns,
        "FUNCTION": "run",
        "run": run,
        "calls": calls,
        **attributes,
    }
    return host.register(class_type, type(class_type, (), namespace))


def value_node(host):
    """ "Value": hands its `value` (any literal) on."""
    return classic(host, "Value", lambda value: (value,), inputs={"value": ANY})


def entry(class_type, **inputs):
    return {"class_type": class_type, "inputs": inputs}


# --- mapping over lists ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "left, right, calls",
    [
        (["a", "b", "c"], ["x"], [("a", "x"), ("b", "x"), ("c", "x")]),  # the shorter gives its last
        (["a"], ["x", "y"], [("a", "x"), ("a", "y")]),
        ([], [], [()]),  # all empty: called once with no inputs
    ],
    ids=["shorter right", "shorter left", "both empty"],
)
def test_a_node_is_called_once_per_index_of_its_longest_input(host, left, right, calls):
    classic(host, "Lists", lambda: (left, right), returns=(ANY, ANY), OUTPUT_IS_LIST=(True, True))
    pair = classic(host, "Pair", lambda **kw: (tuple(kw.values()),), optional={"left": ANY, "right": ANY})
    run = host.run_prompt({"1": entry("Lists"), "2": entry("Pair", left=["1", 0], right=["1", 1])}, outputs=["2"])
    assert [tuple(call.values()) for call in pair.calls] == calls
    assert run.values("2") == calls


def test_an_empty_list_beside_a_non_empty_one_raises_index_error(host):
    classic(host, "Lists", lambda: ([], ["x"]), returns=(ANY, ANY), OUTPUT_IS_LIST=(True, True))
    classic(host, "Pair", lambda left, right: ((left, right),), inputs={"left": ANY, "right": ANY})
    with pytest.raises(IndexError):
        host.run_prompt({"1": entry("Lists"), "2": entry("Pair", left=["1", 0], right=["1", 1])}, outputs=["2"])


def test_flagged_outputs_concatenate_and_a_short_flag_sequence_drops_the_rest(host):
    classic(host, "Words", lambda: ("a b c".split(),), returns=(ANY,), OUTPUT_IS_LIST=(True,))
    # Called once per word; its first output flagged (lists concatenated), its second not
    # (one value per call), its third beyond the flags (dropped).
    split = classic(
        host,
        "Split",
        lambda w: ([w, w.upper()], w, "dropped"),
        inputs={"w": ANY},
        returns=(ANY, ANY, ANY),
        OUTPUT_IS_LIST=[1, 0],
    )
    run = host.run_prompt({"1": entry("Words"), "2": entry("Split", w=["1", 0])}, outputs=["2"])
    assert len(split.calls) == 3
    assert run.outputs["2"] == (["a", "A", "b", "B", "c", "C"], ["a", "b", "c"])
    assert run.values("2", 2) is None


def test_input_is_list_is_read_on_the_node_object_and_gets_whole_lists(host):
    classic(host, "Words", lambda: ("a b".split(),), returns=(ANY,), OUTPUT_IS_LIST=(True,))
    whole = classic(
        host,
        "Whole",
        lambda w, sep, uid: ((w, sep, uid),),
        inputs={"w": ANY, "sep": "STRING"},
        hidden={"uid": "UNIQUE_ID"},
    )
    whole.__init__ = lambda self: setattr(self, "INPUT_IS_LIST", True)
    run = host.run_prompt({"1": entry("Words"), "2": entry("Whole", w=["1", 0], sep="-")}, outputs=["2"])
    assert run.value("2") == (["a", "b"], ["-"], ["2"])  # hidden values too, as one-element lists


# --- blockers --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "result",
    [
        lambda: ExecutionBlocker("no"),
        lambda: {"result": ExecutionBlocker("no")},
        lambda: NodeOutput(1, 2, block_execution="no"),
    ],
    ids=["a blocker", "a blocker as the dict's result", "block_execution with outputs"],
)
def test_a_blocking_result_blocks_every_declared_output_and_its_message_is_reported_once(host, result):
    # Three declared outputs, whatever the result holds.
    classic(host, "Stop", result, returns=("INT", "INT", "INT"))
    after = classic(host, "After", lambda v: (v,), inputs={"v": "INT"})
    last = classic(host, "Last", lambda v: (v,), inputs={"v": ANY})
    prompt = {"1": entry("Stop"), "2": entry("After", v=["1", 1]), "3": entry("Last", v=["2", 0])}
    run = host.run_prompt(prompt, outputs=["3"])
    assert len(run.outputs["1"]) == 3
    assert all(isinstance(v[0], ExecutionBlocker) for v in run.outputs["1"])
    assert after.calls == [] and last.calls == []
    # The first node it reaches reports it; what flows on is silent.
    assert run.errors == [("2", "Execution Blocked: no")]
    assert run.value("3").message is None
    assert run.order == ["1", "2", "3"]


@pytest.mark.parametrize(
    "result",
    [lambda: NodeOutput(block_execution="no"), lambda: {"ui": {"x": [1]}}, lambda: {}],
    ids=["block_execution without outputs", "ui alone", "neither ui nor result"],
)
def test_a_result_without_outputs_gives_its_consumers_none(host, result):
    classic(host, "Nothing", result, returns=("INT",))
    after = classic(host, "After", lambda v: (v,), inputs={"v": "INT"})
    run = host.run_prompt({"1": entry("Nothing"), "2": entry("After", v=["1", 0])}, outputs=["2"])
    assert run.outputs["1"] == ()
    assert after.calls == [{"v": None}]
    assert run.errors == []


def test_a_blocked_call_among_list_indices_blocks_only_that_index(host):
    classic(host, "Mixed", lambda: ([1, ExecutionBlocker("two"), 3],), returns=("INT",), OUTPUT_IS_LIST=(True,))
    after = classic(host, "After", lambda v: (v * 10,), inputs={"v": "INT"})
    run = host.run_prompt({"1": entry("Mixed"), "2": entry("After", v=["1", 0])}, outputs=["2"])
    assert after.calls == [{"v": 1}, {"v": 3}]
    assert run.values("2")[0] == 10 and isinstance(run.values("2")[1], ExecutionBlocker)
    assert run.values("2")[2] == 30
    assert run.errors == [("2", "Execution Blocked: two")]
    assert host.before_node_execution_calls == 1 + 3  # once per index, the blocked one included


# --- lazy inputs -----------------------------------------------------------------------------


def test_the_untaken_branch_of_a_lazy_switch_never_runs(host):
    host.register_host_nodes()
    classic(host, "Fail", lambda: (1 / 0,))
    value_node(host)
    for switch in ("LazySwitch", "SchemaLazySwitch"):
        prompt = {
            "1": entry("Value", value="taken"),
            "2": entry("Fail"),
            "3": entry(switch, switch=True, on_true=["1", 0], on_false=["2", 0]),
        }
        run = host.run_prompt(prompt, outputs=["3"])
        assert run.value("3") == "taken"
        assert "2" not in run.outputs


def test_check_lazy_status_is_asked_again_until_it_names_nothing_unevaluated(host):
    value_node(host)
    asked = []

    def check_lazy_status(self, a=None, b=None, c=None):
        asked.append((a, b, c))
        return ["b", "b"] if b is None else ["a", "c", "b"]

    classic(
        host,
        "Lazy",
        lambda a=None, b=None, c=None: ((a, b, c),),
        inputs={"a": (ANY, {"lazy": True}), "b": (ANY, {"lazy": True}), "c": (ANY, {"lazy": True})},
        check_lazy_status=check_lazy_status,
    )
    prompt = {
        "1": entry("Value", value=1),
        "2": entry("Value", value=2),
        "3": entry("Value", value=3),
        "4": entry("Lazy", a=["1", 0], b=["2", 0], c=["3", 0]),
    }
    run = host.run_prompt(prompt, outputs=["4"])
    assert asked == [(None, None, None), (None, 2, None), (1, 2, 3)]
    assert run.value("4") == (1, 2, 3)
    assert run.order == ["2", "1", "3", "4"]


def test_a_check_lazy_status_that_always_names_the_same_input_ends(host):
    value_node(host)
    asked = []

    def check_lazy_status(self, a=None, b=None):
        asked.append((a, b))
        return ["a"]

    classic(
        host,
        "Lazy",
        lambda a=None, b=None: ((a, b),),
        inputs={"a": (ANY, {"lazy": True}), "b": (ANY, {"lazy": True})},
        check_lazy_status=check_lazy_status,
    )
    prompt = {"1": entry("Value", value=1), "2": entry("Value", value=2), "3": entry("Lazy", a=["1", 0], b=["2", 0])}
    run = host.run_prompt(prompt, outputs=["3"])
    assert asked == [(None, None), (1, None)]
    assert run.value("3") == (1, None)
    assert host.before_node_execution_calls == 1 + 2 + 1  # Value, two checks, the function


def test_a_lazy_link_whose_source_already_ran_has_its_value(host):
    value_node(host)
    lazy = classic(
        host, "Lazy", lambda a=None: (a,), inputs={"a": (ANY, {"lazy": True})}, check_lazy_status=lambda self, a: []
    )
    unchecked = classic(host, "Unchecked", lambda a=None: (a,), inputs={"a": (ANY, {"lazy": True})})
    prompt = {"1": entry("Value", value=7), "2": entry("Lazy", a=["1", 0]), "3": entry("Unchecked", a=["1", 0])}
    assert host.run_prompt(prompt, outputs=["2", "3"]).values("3") == [None]  # never evaluated without a check
    assert lazy.calls == [{"a": None}] and unchecked.calls == [{"a": None}]
    run = host.run_prompt(prompt, outputs=["1", "2", "3"])
    assert (run.value("2"), run.value("3")) == (7, 7)


@pytest.mark.parametrize(
    "named",
    ["missing", "plain", "undeclared"],
)
def test_check_lazy_status_naming_no_lazy_input_is_an_error_and_a_present_one_is_ignored(host, named):
    value_node(host)
    classic(
        host,
        "Lazy",
        lambda a=None, plain=None: ((a, plain),),
        inputs={"a": (ANY, {"lazy": True}), "plain": ANY},
        check_lazy_status=lambda self, **kwargs: [named],
    )
    prompt = {"1": entry("Value", value=1), "2": entry("Lazy", a=["1", 0], plain=5, undeclared=6)}
    if named == "plain":
        assert host.run_prompt(prompt, outputs=["2"]).value("2") == (None, 5)
    else:
        with pytest.raises(ValueError, match=f"check_lazy_status named '{named}', which is no lazy input"):
            host.run_prompt(prompt, outputs=["2"])


def test_the_schema_placeholder_check_does_not_count_and_an_async_check_is_awaited(host):
    value_node(host)

    class Placeholder(ComfyNode):
        @classmethod
        def define_schema(cls):
            return Schema(inputs=[Input("a", ANY, lazy=True)], outputs=[Output(ANY)])

        @classmethod
        def execute(cls, a=None):
            return NodeOutput(a)

    class AsyncCheck(Placeholder):
        @classmethod
        async def check_lazy_status(cls, a=None):
            return ["a"]

    host.register("Placeholder", Placeholder)
    host.register("AsyncCheck", AsyncCheck)
    prompt = {"1": entry("Value", value=3), "2": entry("Placeholder", a=["1", 0]), "3": entry("AsyncCheck", a=["1", 0])}
    run = host.run_prompt(prompt, outputs=["2", "3"])
    assert (run.value("2"), run.value("3")) == (None, 3)


def test_an_interrupt_stops_the_run_before_the_call_it_is_raised_for(host):
    value_node(host)
    after = classic(host, "After", lambda v: (v,), inputs={"v": ANY})
    host.interrupt_after(1)
    with pytest.raises(InterruptProcessingException):
        host.run_prompt({"1": entry("Value", value=1), "2": entry("After", v=["1", 0])}, outputs=["2"])
    assert after.calls == []
    assert (
        host.run_prompt({"1": entry("Value", value=1), "2": entry("After", v=["1", 0])}, outputs=["2"]).value("2") == 1
    )


# --- hidden values, results, async functions -------------------------------------------------


def test_hidden_values_as_keyword_arguments_replace_inputs_of_their_names(host):
    seen = classic(
        host,
        "Hidden",
        lambda **kw: (kw,),
        optional={"unique_id": "STRING", "other": "STRING"},
        hidden={
            "unique_id": "UNIQUE_ID",
            "prompt": "PROMPT",
            "png": "EXTRA_PNGINFO",
            "live": "DYNPROMPT",
            "token": "ACCOUNT_TOKEN",
            "key": "ACCOUNT_API_KEY",
            "tupled": ("UNIQUE_ID",),  # a classic class's types are compared as plain text
            "unknown": "SOMETHING",
        },
    )
    prompt = {"5": entry("Hidden", unique_id="mine", other="kept")}
    extra = {"extra_pnginfo": {"w": 1}, "account_token": "t", "account_api_key": "k"}
    host.run_prompt(prompt, outputs=["5"], extra_data=extra)
    (kwargs,) = seen.calls
    assert kwargs.pop("live").get_original_prompt() is prompt
    assert kwargs == {
        "unique_id": "5",
        "other": "kept",
        "prompt": prompt,
        "png": {"w": 1},
        "token": "t",
        "key": "k",
        "tupled": None,
        "unknown": None,
    }


def test_a_schema_class_reads_hidden_values_on_a_clone_and_its_own_hidden_stays_none(host):
    class Reads(ComfyNode):
        @classmethod
        def define_schema(cls):
            return Schema(outputs=[Output(ANY)], hidden=["unique_id"], output_node=True, api_node=True)

        @classmethod
        def execute(cls, **kwargs):
            hidden = cls.hidden
            return NodeOutput(
                (kwargs, hidden.unique_id, hidden.prompt, hidden.extra_pnginfo, hidden.account_token, hidden.dynprompt),
                ui={"shown": [1]},
            )

    host.register("Reads", Reads)
    assert Reads.INPUT_TYPES()["hidden"] == {
        "unique_id": ("UNIQUE_ID",),
        "prompt": ("PROMPT",),
        "extra_pnginfo": ("EXTRA_PNGINFO",),
        "account_token": ("ACCOUNT_TOKEN",),
        "account_api_key": ("ACCOUNT_API_KEY",),
    }
    prompt = {"3": entry("Reads", stale="dropped")}
    run = host.run_prompt(prompt, extra_data={"extra_pnginfo": "png", "account_token": "t"})
    assert run.value("3") == ({}, "3", prompt, "png", "t", None)
    assert run.ui == {"3": [{"shown": [1]}]}
    assert Reads.hidden is None and "hidden" not in vars(Reads)
    assert HiddenHolder(a=1).anything is None


def test_results_are_read_in_the_hosts_order(host):
    classic(host, "Dict", lambda: {"ui": {"t": [1]}, "result": (40, 41)}, returns=("INT", "INT"))
    classic(host, "List", lambda: [1, 2], returns=("INT", "INT"))
    classic(host, "Async", lambda: _async_value((5,)), returns=("INT",))
    classic(host, "Bare", lambda: 5, returns=("INT",))
    run = host.run_prompt({"1": entry("Dict"), "2": entry("List"), "3": entry("Async")}, outputs=["1", "2", "3"])
    assert run.outputs == {"1": ([40], [41]), "2": ([1], [2]), "3": ([5],)}
    assert run.ui == {"1": [{"t": [1]}]}
    with pytest.raises(TypeError, match="a node returned int"):
        host.run_prompt({"1": entry("Bare")}, outputs=["1"])


async def _async_value(value):
    return value


def test_an_async_schema_node_is_awaited_and_a_schema_blocker_gives_no_outputs(host):
    class Later(ComfyNode):
        @classmethod
        def define_schema(cls):
            return Schema(inputs=[Input("block", "BOOLEAN")], outputs=[Output("INT")])

        @classmethod
        async def execute(cls, block):
            return ExecutionBlocker("late") if block else NodeOutput(9)

    host.register("Later", Later)
    after = classic(host, "After", lambda v: (v,), inputs={"v": "INT"})
    assert (Later.FUNCTION, Later.RETURN_TYPES, Later.OUTPUT_IS_LIST) == (
        "EXECUTE_NORMALIZED_ASYNC",
        ("INT",),
        (False,),
    )
    run = host.run_prompt({"1": entry("Later", block=False), "2": entry("After", v=["1", 0])}, outputs=["2"])
    assert run.value("2") == 9
    # A blocker from execute is a node output object with no args: no outputs, nothing reported.
    run = host.run_prompt({"1": entry("Later", block=True), "2": entry("After", v=["1", 0])}, outputs=["2"])
    assert (run.outputs["1"], after.calls[-1], run.errors) == ((), {"v": None}, [])


def test_every_output_node_runs_and_outputs_name_more(host):
    nodes = host.register_host_nodes()
    prompt = {
        "1": entry("String", value="hello"),
        "2": entry("SaveText", text=["1", 0]),
        "3": entry("StringLength", text=["1", 0]),
    }
    run = host.run_prompt(prompt, extra_data={"extra_pnginfo": {"k": 1}})
    assert nodes["SaveText"].saved == [("hello", {"k": 1})]
    assert "3" not in run.outputs and run.ui == {"2": [{"text": ["hello"]}]}
    assert host.run_prompt(prompt, outputs=["3"]).order == ["1", "3", "2"]
    with pytest.raises(PromptRefused, match="the prompt has no output node and none was asked for"):
        host.run_prompt({"1": entry("String", value="x")})


# --- expansions ------------------------------------------------------------------------------


def test_an_expansion_result_link_takes_every_element_and_shifts_later_slots(host):
    import comfy_execution.graph_utils as graph_utils

    host.register_host_nodes()
    calls = []

    def expand(text):
        graph = graph_utils.GraphBuilder()
        calls.append(graph.prefix)
        words = graph.node("SplitWords", id="w")
        words.set_input("text", text)
        length = graph.node("StringLength", id="n")
        length.set_input("text", text)
        length.set_override_display_id("shown")
        graph.node("SaveText", id="s").set_input("text", text)
        graph.node("StringLength", id="unneeded").set_input("text", text)
        return {"expand": graph.finalize(), "result": (words.out(0), 42, length.out(0))}

    after = classic(host, "After", lambda a, b, c: ((a, b, c),), inputs={"a": ANY, "b": ANY, "c": ANY})
    classic(host, "Expands", expand, inputs={"text": "STRING"}, returns=(ANY, ANY, ANY))
    prompt = {
        "7": entry("Expands", text="a b c"),
        "8": entry("After", a=["7", 0], b=["7", 1], c=["7", 2]),
    }
    run = host.run_prompt(prompt, outputs=["8"])
    assert calls == ["7.0.0."]
    assert run.outputs["7"] == (["a"], ["b"], ["c"], [42], [5])  # three words, then 42 and 5 shifted
    assert after.calls == [{"a": "a", "b": "b", "c": "c"}]
    assert run.order == ["7.0.0.w", "7.0.0.n", "7.0.0.s", "7", "8"]
    assert run.display_ids["7.0.0.n"] == "shown" and run.display_ids["7.0.0.w"] == "7"


# --- validation ------------------------------------------------------------------------------


class Choices:
    RETURN_TYPES = ("STRING",)
    FUNCTION = "run"

    @classmethod
    def INPUT_TYPES(cls):
        return {"required": {"pick": (["a", "b"], {})}}

    def run(self, pick):
        return (pick,)


@pytest.mark.parametrize(
    "output_type, input_type, accepted",
    [
        ("INT", "INT", True),
        ("INT,FLOAT", "FLOAT,STRING", True),
        ("INT", "FLOAT", False),
        ("*", "INT", False),
        ("INT", "*", False),
        (AnyType("*"), "INT", True),
        ("INT", AnyType("*"), True),
        (AnyType("IMAGE"), "INT", False),
    ],
)
def test_link_types_must_match_and_only_the_wildcard_idiom_matches_everything(host, output_type, input_type, accepted):
    classic(host, "Out", lambda: (1,), returns=(output_type,))
    classic(host, "In", lambda v: (v,), inputs={"v": input_type})
    prompt = {"1": entry("Out"), "2": entry("In", v=["1", 0])}
    if accepted:
        assert host.run_prompt(prompt, outputs=["2"]).value("2") == 1
    else:
        with pytest.raises(PromptRefused) as refused:
            host.run_prompt(prompt, outputs=["2"])
        assert refused.value.faults == [("2", "v", f"output type {output_type} does not match input type {input_type}")]


def test_a_refused_prompt_lists_every_fault_and_undeclared_inputs_are_not_checked(host):
    host.register("Choices", Choices)
    classic(host, "Out", lambda: (1,), returns=("INT",))
    taken = classic(
        host,
        "Taken",
        lambda v, w: ((v, w),),
        inputs={"v": "INT", "w": "INT"},
        VALIDATE_INPUTS=classmethod(lambda cls, v=None: v == "any text" or f"bad {v}"),
    )
    good = {
        "1": entry("Choices", pick="b", undeclared=["1", 0, 0]),
        "2": entry("Out"),
        "3": entry("Taken", v="any text", w=["2", 0]),
    }
    assert host.run_prompt(good, outputs=["1", "3"]).value("3") == ("any text", 1)
    assert taken.calls == [{"v": "any text", "w": 1}]
    bad = {
        "1": entry("Choices", pick="c"),
        "2": entry("Out"),
        "3": entry("Taken", v="other", w=["2", 0, 1]),
        "4": entry("Taken", v=["9", 0], w=["2", 1]),
        "5": entry("Missing"),
    }
    with pytest.raises(PromptRefused) as refused:
        host.run_prompt(bad, outputs=["1"])
    assert refused.value.faults == [
        ("1", "pick", "value 'c' is not one of ['a', 'b']"),
        ("3", None, "VALIDATE_INPUTS: bad other"),
        ("3", "w", "a link must have two elements, not 3"),
        ("4", None, "VALIDATE_INPUTS: bad None"),  # a link is not handed to it
        ("4", "w", "links to output 1 of node 2, which has none"),
        ("5", None, "class type 'Missing' is not registered"),
    ]
    assert str(refused.value).splitlines()[1] == "  node 1, input pick: value 'c' is not one of ['a', 'b']"


# --- the cache between runs ------------------------------------------------------------------


def test_the_cache_reuses_outputs_while_inputs_and_is_changed_say_the_same(host):
    state = {"version": 1}
    source = classic(
        host,
        "Source",
        lambda value: (value,),
        inputs={"value": ANY},
        IS_CHANGED=classmethod(lambda cls, value: state["version"]),
    )
    after = classic(host, "After", lambda v: (v,), inputs={"v": ANY})
    classic(host, "Never", lambda: (1,), IS_CHANGED=classmethod(lambda cls: float("nan")))
    prompt = {"1": entry("Source", value=1), "2": entry("After", v=["1", 0]), "3": entry("Never")}
    assert host.run_prompt(prompt, outputs=["2", "3"]).order == ["1", "2", "3"]  # no cache yet
    host.enable_cache()
    host.run_prompt(prompt, outputs=["2", "3"])
    again = host.run_prompt(prompt, outputs=["2", "3"])
    # Node 1 is not needed once node 2 comes from the cache; NaN never equals itself.
    assert (again.order, again.cached) == (["3"], ["2"])
    assert again.value("2") == 1
    state["version"] = 2
    assert host.run_prompt(prompt, outputs=["2"]).order == ["1", "2"]
    changed = {**prompt, "1": entry("Source", value=5)}
    run = host.run_prompt(changed, outputs=["2"])
    assert (run.order, run.value("2")) == (["1", "2"], 5)
    assert len(source.calls) == 4 and len(after.calls) == 4
