// Preact with htm's tagged templates: every view and component writes its
// markup as html`...` without a build step.
import { h, render, Fragment, Component, createContext } from "preact";
import htm from "htm";

export const html = htm.bind(h);
export { h, render, Fragment, Component, createContext };
export { useState, useEffect, useMemo, useRef, useCallback, useContext, useLayoutEffect } from "preact/hooks";
export { signal, computed, effect, batch } from "@preact/signals";
