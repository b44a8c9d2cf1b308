import type { ReactNode } from "react";

// The empty frame of a screen: its page header with the title, and its content.
export function ScreenFrame({ title, actions, children }: { title: string; actions?: ReactNode; children?: ReactNode }) {
  return (
    <section className="screen-frame" aria-label={title}>
      <header className="page-header">
        <h1 className="page-title">{title}</h1>
        {actions}
      </header>
      {children}
    </section>
  );
}
