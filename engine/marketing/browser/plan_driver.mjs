// Runs one browser plan: "goto", "wait_for_function", "evaluate" and
// "screenshot" steps on one page, one {"step", "value"} line per step, then
// the status line.
import { emit, errorMessage, openSession, readPlan } from './browser_session.mjs';

async function runStep(page, step) {
  switch (step.op) {
    case 'goto': {
      const options = { waitUntil: 'load' };
      if (step.timeout_ms) options.timeout = step.timeout_ms;
      await page.goto(step.url, options);
      return null;
    }
    case 'wait_for_function': {
      const options = {};
      if (step.timeout_ms) options.timeout = step.timeout_ms;
      await page.waitForFunction(step.expression, options);
      return null;
    }
    case 'evaluate': {
      // The function travels as its source text; the page calls it with the
      // arguments and answers its value as JSON.
      const expression = `(${step.function})(...${JSON.stringify(step.args || [])})`;
      const value = await page.evaluate(expression);
      return value === undefined ? null : value;
    }
    case 'screenshot': {
      // The viewport as a PNG at the step's scale; where the page paints no
      // background the picture stays transparent.
      const { width, height } = page.viewport();
      await page.screenshot({
        path: step.path, type: 'png', omitBackground: true,
        clip: { x: 0, y: 0, width, height, scale: step.scale || 1 },
      });
      return null;
    }
    default:
      throw new Error(`unknown step "${step.op}"`);
  }
}

async function main() {
  let plan;
  try {
    plan = await readPlan();
  } catch (error) {
    emit(errorMessage('PlanError', error));
    process.exit(0);
  }
  let session;
  try {
    session = await openSession(plan);
    const steps = plan.steps || [];
    for (let i = 0; i < steps.length; i += 1) {
      emit({ step: i, value: await runStep(session.page, steps[i]) });
    }
    emit({ status: 'ok' });
  } catch (error) {
    emit(errorMessage('Error', error));
  } finally {
    if (session) await session.close();
  }
  process.exit(0);
}

main();
